// testing/fake_feishu_main.cpp
// fake-feishu: a loopback Feishu open platform as a program of its own, for
// tests that drive the real kavro-desk (point KAVRO_FEISHU_BASE_URL at "rest"
// and KAVRO_FEISHU_ACCOUNTS_URL / KAVRO_LARK_ACCOUNTS_URL at "accounts").
// It serves the REST routes the bot needs (tenant token, bot info, the
// long-connection endpoint, which refuses any app it did not register with
// code 403; messages, replies, card updates, CardKit streaming cards and the
// chat list, each only with the tenant token it handed out), the long
// connection itself (testing/websocket_server.h) and the accounts service's
// app registration. On start it prints one JSON line
//   {"rest": URL, "accounts": URL, "verify": URL, "appId": ID}
// and then takes one command per line on standard input, answering one JSON
// line each, until standard input ends or it is killed:
//   approve         the next registration poll hands over the new app
//   deny TEXT       the next poll refuses with access_denied and TEXT
//   message CHAT TYPE MENTION SENDER TEXT
//                   a chat message reaches the bot over its newest long
//                   connection, as an im.message.receive_v1 event; TYPE is
//                   p2p or group, MENTION yes or no (an @ of the bot)
//   fail WHAT       refuses from now on: "cardkit" (card creation),
//                   "interactive" (card replies) or "none"
//   state           {"begins", "polls", "connections", "endpoint": [AppSecret...],
//                    "messages": [{"op", "target", "msgType", "content",
//                    "sequence"}...]}
// The platform's own rules hold: a card's updates need rising sequence
// numbers and a card that still streams. Test code only; one command at a time.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/http_server.h"
#include "testing/websocket_server.h"

namespace {

using kavro::Json;
using kavro::testing::CannedResponse;
using kavro::testing::HttpServer;
using kavro::testing::RecordedRequest;
using kavro::testing::WebSocketServer;
using kavro::testing::WsAction;

// The app that registration hands over; the endpoint accepts only it.
constexpr const char* kAppId = "cli_page_bot";
constexpr const char* kAppSecret = "sec-page-bot";
constexpr const char* kVerifyUrl = "https://accounts.feishu.test/verify?user_code=KAVRO-42";

struct Platform {
  std::mutex mu;          // guards every member below
  std::string next_poll;  // "", "approve" or "deny"
  std::string deny_text;
  int begins = 0;
  int polls = 0;
  std::vector<std::string> endpoint_secrets;  // AppSecret of each endpoint request
  bool fail_cardkit = false;
  bool fail_interactive = false;
  int next_id = 0;                // for message, card and event ids
  Json messages = Json::array();  // every message operation, in order
  // Each CardKit card: its last sequence and whether it still streams.
  std::map<std::string, std::pair<int64_t, bool>> cards;
};

constexpr const char* kTenantToken = "t-page";
constexpr const char* kBotOpenId = "ou_bot";

CannedResponse json_answer(const Json& body) { return CannedResponse{.body = body.dump()}; }

CannedResponse platform_error(int64_t code, const std::string& msg) {
  return json_answer({{"code", code}, {"msg", msg}});
}

Json body_of(const RecordedRequest& r) {
  try {
    return Json::parse(r.body);
  } catch (const std::exception&) {
    return Json();
  }
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// "/a/b/c" -> {"a", "b", "c"}
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The messaging and CardKit routes (under /open-apis/), as the platform
// answers them. Caller holds platform.mu.
CannedResponse messaging(Platform& platform, const RecordedRequest& r) {
  if (r.header("Authorization").value_or("") != std::string("Bearer ") + kTenantToken) {
    return platform_error(99991663, "Invalid access token for authorization.");
  }
  const std::vector<std::string> parts = path_parts(r.path);
  const Json body = body_of(r);
  const std::string msg_type = text_member(body, "msg_type");
  const Json content = body_of(RecordedRequest{.body = text_member(body, "content")});
  auto record = [&](const char* op, const std::string& target, Json extra = Json::object()) {
    Json entry{{"op", op}, {"target", target}, {"msgType", msg_type}, {"content", content}};
    entry.update(extra);
    platform.messages.push_back(entry);
  };
  auto sent = [&](const std::string& chat) {
    const std::string id = "om_" + std::to_string(++platform.next_id);
    return json_answer({{"code", 0},
                        {"msg", "success"},
                        {"data", {{"message_id", id}, {"chat_id", chat}, {"msg_type", msg_type}}}});
  };
  // im/v1/messages[/{id}[/reply]]
  if (parts.size() >= 4 && parts[1] == "im" && parts[3] == "messages") {
    if (parts.size() == 4 && r.method == "POST") {
      const std::string chat = text_member(body, "receive_id");
      if (chat.empty()) return platform_error(230001, "invalid receive_id");
      record("send", chat);
      return sent(chat);
    }
    if (parts.size() == 6 && parts[5] == "reply" && r.method == "POST") {
      if (msg_type == "interactive" && platform.fail_interactive) {
        return platform_error(230099, "Failed to create card content");
      }
      record("reply", parts[4]);
      return sent("");
    }
    if (parts.size() == 5 && r.method == "PATCH") {
      record("update", parts[4]);
      return json_answer({{"code", 0}, {"msg", "success"}});
    }
  }
  if (parts.size() == 4 && parts[1] == "im" && parts[3] == "chats" && r.method == "GET") {
    return json_answer({{"code", 0},
                        {"data",
                         {{"has_more", false},
                          {"items",
                           {{{"chat_id", "oc_team"}, {"name", "Team chat"}},
                            {{"chat_id", "oc_design"}, {"name", "设计评审"}}}}}}});
  }
  // cardkit/v1/cards[/{id}/elements/{element}/content | /{id}/settings]
  if (parts.size() >= 4 && parts[1] == "cardkit" && parts[3] == "cards") {
    if (parts.size() == 4 && r.method == "POST") {
      if (platform.fail_cardkit) return platform_error(200750, "card creation is not allowed");
      const std::string id = "card_" + std::to_string(++platform.next_id);
      platform.cards[id] = {0, true};
      platform.messages.push_back({{"op", "card"},
                                   {"target", id},
                                   {"content", body_of({.body = text_member(body, "data")})}});
      return json_answer({{"code", 0}, {"data", {{"card_id", id}}}});
    }
    auto card = parts.size() > 4 ? platform.cards.find(parts[4]) : platform.cards.end();
    if (card == platform.cards.end()) return platform_error(200160, "card not found");
    const int64_t sequence = body.value("sequence", int64_t{0});
    if (!card->second.second) return platform_error(200850, "card streaming is closed");
    if (sequence <= card->second.first)
      return platform_error(300317, "sequence number compare failed");
    card->second.first = sequence;
    if (parts.size() == 8 && parts[5] == "elements" && parts[7] == "content" && r.method == "PUT") {
      platform.messages.push_back({{"op", "push"},
                                   {"target", parts[4]},
                                   {"element", parts[6]},
                                   {"content", text_member(body, "content")},
                                   {"sequence", sequence}});
      return json_answer({{"code", 0}, {"msg", "success"}});
    }
    if (parts.size() == 6 && parts[5] == "settings" && r.method == "PATCH") {
      const Json settings = body_of({.body = text_member(body, "settings")});
      if (settings.contains("config") &&
          settings["config"].value("streaming_mode", true) == false) {
        card->second.second = false;
      }
      platform.messages.push_back({{"op", "settings"},
                                   {"target", parts[4]},
                                   {"content", settings},
                                   {"sequence", sequence}});
      return json_answer({{"code", 0}, {"msg", "success"}});
    }
  }
  return CannedResponse{.status = 404, .body = R"({"code":404,"msg":"not found"})"};
}

void write_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void write_field(std::string& out, int field, const std::string& bytes) {
  out.push_back(static_cast<char>(field << 3 | 2));
  write_varint(out, bytes.size());
  out += bytes;
}

// One data frame of the long connection carrying a whole event payload
// (the platform's protobuf frame: seq, log id, service, method 1, headers,
// payload).
std::string event_frame(int id, const std::string& payload) {
  std::string out;
  for (auto [field, value] : {std::pair<int, uint64_t>{1, id}, {2, id}, {3, 7}, {4, 1}}) {
    out.push_back(static_cast<char>(field << 3));
    write_varint(out, value);
  }
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"type", "event"}, {"message_id", "msg-" + std::to_string(id)}, {"sum", "1"}, {"seq", "0"}};
  for (const auto& [key, value] : headers) {
    std::string header;
    write_field(header, 1, key);
    write_field(header, 2, value);
    write_field(out, 5, header);
  }
  write_field(out, 8, payload);
  return out;
}

// "CHAT TYPE MENTION SENDER TEXT" -> the im.message.receive_v1 event.
std::optional<Json> chat_event(int id, const std::string& args) {
  std::istringstream in(args);
  std::string chat, type, mention, sender;
  if (!(in >> chat >> type >> mention >> sender)) return std::nullopt;
  std::string text;
  std::getline(in >> std::ws, text);
  Json mentions = Json::array();
  if (mention == "yes") {
    mentions.push_back({{"key", "@_user_1"}, {"id", {{"open_id", kBotOpenId}}}, {"name", "Kavro"}});
    text = "@_user_1 " + text;
  }
  const std::string n = std::to_string(id);
  return Json{{"schema", "2.0"},
              {"header",
               {{"event_id", "ev_" + n},
                {"event_type", "im.message.receive_v1"},
                {"create_time", "1765700000000"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}},
                {"message",
                 {{"message_id", "om_in_" + n},
                  {"chat_id", chat},
                  {"chat_type", type},
                  {"message_type", "text"},
                  {"content", Json{{"text", text}}.dump()},
                  {"mentions", mentions}}}}}};
}

// "a=b&c=d" -> the value of `key` (no percent-decoding: the fake's own values
// need none).
std::string form_value(const std::string& body, const std::string& key) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

CannedResponse registration(Platform& platform, const RecordedRequest& request) {
  std::lock_guard lock(platform.mu);
  const std::string action = form_value(request.body, "action");
  if (action == "begin") {
    ++platform.begins;
    platform.next_poll.clear();
    return json_answer({{"device_code", "dc-" + std::to_string(platform.begins)},
                        {"interval", 1},
                        {"expires_in", 600},
                        {"verification_uri_complete", kVerifyUrl}});
  }
  if (action != "poll") return json_answer({{"error", "invalid_request"}});
  ++platform.polls;
  if (platform.next_poll == "approve") {
    platform.next_poll.clear();
    return json_answer({{"client_id", kAppId},
                        {"client_secret", kAppSecret},
                        {"user_info", {{"open_id", "ou_owner"}, {"tenant_brand", "feishu"}}}});
  }
  if (platform.next_poll == "deny") {
    platform.next_poll.clear();
    return json_answer({{"error", "access_denied"}, {"error_description", platform.deny_text}});
  }
  return json_answer({{"error", "authorization_pending"}});
}

}  // namespace

int main() {
  auto rest = HttpServer::start();
  auto accounts = HttpServer::start();
  auto ws = WebSocketServer::start();
  if (!rest.ok() || !accounts.ok() || !ws.ok()) {
    std::fputs("fake-feishu: cannot listen on loopback\n", stderr);
    return 1;
  }
  Platform platform;
  const std::string ws_url = (*ws)->url("/ws?service_id=7");

  auto secret_of = [](const RecordedRequest& r, const char* key) {
    try {
      const Json body = Json::parse(r.body);
      return body.value(key, std::string());
    } catch (const std::exception&) {
      return std::string();
    }
  };
  (*rest)->route("/open-apis/auth/v3/tenant_access_token/internal", [&](const RecordedRequest& r) {
    if (secret_of(r, "app_secret") != kAppSecret) {
      return json_answer({{"code", 10014}, {"msg", "app secret invalid"}});
    }
    return json_answer({{"code", 0}, {"tenant_access_token", kTenantToken}, {"expire", 7200}});
  });
  (*rest)->route("/open-apis/bot/v3/info",
                 CannedResponse{.body = R"({"code":0,"bot":{"app_name":"Kavro page bot",)"
                                        R"("open_id":"ou_bot"}})"});
  (*rest)->fallback([&](const RecordedRequest& r) {
    std::lock_guard lock(platform.mu);
    return messaging(platform, r);
  });
  (*rest)->route("/callback/ws/endpoint", [&](const RecordedRequest& r) {
    const std::string secret = secret_of(r, "AppSecret");
    {
      std::lock_guard lock(platform.mu);
      platform.endpoint_secrets.push_back(secret);
    }
    if (secret_of(r, "AppID") != kAppId || secret != kAppSecret) {
      return json_answer({{"code", 403}, {"msg", "app id or secret is not valid"}});
    }
    return json_answer(
        {{"code", 0}, {"data", {{"URL", ws_url}, {"ClientConfig", {{"PingInterval", 120}}}}}});
  });
  (*accounts)->route("/oauth/v1/app/registration",
                     [&](const RecordedRequest& r) { return registration(platform, r); });

  std::cout << Json{{"rest", (*rest)->url("")},
                    {"accounts", (*accounts)->url("")},
                    {"verify", kVerifyUrl},
                    {"appId", kAppId}}
                   .dump()
            << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest_of_line = space == std::string::npos ? "" : line.substr(space + 1);
    Json answer;
    {
      std::lock_guard lock(platform.mu);
      if (verb == "approve") {
        platform.next_poll = "approve";
        answer = {{"ok", true}};
      } else if (verb == "deny") {
        platform.next_poll = "deny";
        platform.deny_text = rest_of_line;
        answer = {{"ok", true}};
      } else if (verb == "message") {
        const int id = ++platform.next_id;
        std::optional<Json> event = chat_event(id, rest_of_line);
        const size_t connections = (*ws)->connections();
        if (!event) {
          answer = {{"error", "message CHAT TYPE MENTION SENDER TEXT"}};
        } else if (connections == 0) {
          answer = {{"error", "no long connection"}};
        } else {
          (*ws)->act(connections - 1, {WsAction::binary(event_frame(id, event->dump()))});
          answer = {{"ok", true}, {"messageId", "om_in_" + std::to_string(id)}};
        }
      } else if (verb == "fail") {
        platform.fail_cardkit = rest_of_line == "cardkit";
        platform.fail_interactive = rest_of_line == "interactive";
        answer = {{"ok", true}};
      } else if (verb == "state") {
        answer = {{"begins", platform.begins},
                  {"polls", platform.polls},
                  {"connections", (*ws)->connections()},
                  {"endpoint", platform.endpoint_secrets},
                  {"messages", platform.messages}};
      } else {
        answer = {{"error", "unknown command " + verb}};
      }
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
