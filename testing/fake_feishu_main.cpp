// testing/fake_feishu_main.cpp
// fake-feishu: a loopback Feishu open platform as a program of its own, for
// tests that drive the real kavro-desk (point KAVRO_FEISHU_BASE_URL at "rest"
// and KAVRO_FEISHU_ACCOUNTS_URL / KAVRO_LARK_ACCOUNTS_URL at "accounts").
// It serves the REST routes the bot needs (tenant token, bot info, the
// long-connection endpoint, which refuses any app it did not register with
// code 403), the long connection itself (testing/websocket_server.h) and the
// accounts service's app registration. On start it prints one JSON line
//   {"rest": URL, "accounts": URL, "verify": URL}
// and then takes one command per line on standard input, answering one JSON
// line each, until standard input ends or it is killed:
//   approve         the next registration poll hands over the new app
//   deny TEXT       the next poll refuses with access_denied and TEXT
//   state           {"begins", "polls", "connections", "endpoint": [AppSecret...]}
// Test code only; one command at a time.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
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
};

CannedResponse json_answer(const Json& body) { return CannedResponse{.body = body.dump()}; }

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
    return json_answer({{"code", 0}, {"tenant_access_token", "t-page"}, {"expire", 7200}});
  });
  (*rest)->route("/open-apis/bot/v3/info", CannedResponse{.body = R"({"code":0,"bot":{)"
                                                                  R"("open_id":"ou_bot"}})"});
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
      } else if (verb == "state") {
        answer = {{"begins", platform.begins},
                  {"polls", platform.polls},
                  {"connections", (*ws)->connections()},
                  {"endpoint", platform.endpoint_secrets}};
      } else {
        answer = {{"error", "unknown command " + verb}};
      }
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
