// feishu/api.cpp
#include "feishu/api.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/encoding.h"
#include "base/http_reason.h"
#include "base/json_parse.h"
#include "store/unicode_space.h"

namespace kavro::feishu {
namespace {

using namespace std::chrono_literals;

// dump() with no indent gives one-line JSON; "content", "data" and "settings" members carry such a
// string as a JSON string value inside the request body.
std::string compact(const Json& value) { return value.dump(); }

// The platform's answers are outside input: the depth-capped reader.
Result<Json> parse_body(std::string_view body) {
  // Only the parse error's text is kept; callers put their own prefixes in front of it.
  Result<Json> parsed = parse_json(body);
  if (!parsed.ok()) return Error(parsed.error());
  return parsed;
}

// For example, 404 becomes "404 Not Found"; a status with no standard phrase gets "<unknown status
// code>" after the number.
std::string status_text(long status) {
  const std::string phrase = standard_reason(status);
  return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

// Steps 2-3 of judging a response: the decoded body, or the operation's texts.
Result<Json> judge(const HttpResponse& response, std::string_view action,
                   std::string_view not_json_prefix) {
  // The HTTP status is not looked at: a body that is not JSON gives not_json_prefix plus the parse
  // error, and any envelope code other than 0 (a missing code counts as -1) gives "Feishu <action>
  // failed: code=..., msg=...".
  Result<Json> body = parse_body(response.body);
  if (!body.ok()) return Error(std::string(not_json_prefix) + body.error());
  int64_t code = envelope_code(*body);
  if (code != 0) {
    return Error("Feishu " + std::string(action) + " failed: code=" + std::to_string(code) +
                 ", msg=" + envelope_msg(*body));
  }
  return body;
}

// Works like judge, but a body that is not JSON names the action and the HTTP status, e.g. "Feishu
// reply response is not JSON (HTTP 502 Bad Gateway): <parse error>".
Result<Json> judge_message(const HttpResponse& response, std::string_view action) {
  Result<Json> body = parse_body(response.body);
  if (!body.ok()) {
    return Error("Feishu " + std::string(action) + " response is not JSON (HTTP " +
                 status_text(response.head.status) + "): " + body.error());
  }
  int64_t code = envelope_code(*body);
  if (code != 0) {
    return Error("Feishu " + std::string(action) + " failed: code=" + std::to_string(code) +
                 ", msg=" + envelope_msg(*body));
  }
  return body;
}

// Only a failed transport result gets the prefix; a response that arrived is passed on as it is,
// whatever its HTTP status.
template <typename T>
Result<T> with_transport_text(Result<T> result, std::string_view text) {
  if (!result.ok()) return Error(std::string(text) + result.error());
  return result;
}

// contains() is checked before at(), so a missing step anywhere in a path such as "/data/card_id"
// gives nullptr and no exception.
const Json* pointer(const Json& value, const char* path) {
  Json::json_pointer ptr(path);
  return value.contains(ptr) ? &value.at(ptr) : nullptr;
}

}  // namespace

HttpClientOptions platform_client_options() {
  HttpClientOptions options;
  options.follow_redirects = false;
  options.connect_timeout = 10s;
  options.total_timeout = 15s;
  options.max_body_bytes = kPlatformAnswerBytes;
  return options;
}

std::string feishu_base_url() {
  // An empty variable counts as unset; trailing '/' is removed later, by the FeishuApi
  // constructor, not here.
  const char* env = std::getenv("KAVRO_FEISHU_BASE_URL");
  return env != nullptr && *env != '\0' ? env : kFeishuBaseUrl;
}

namespace {
std::string origin_from_env(const char* name, const char* fallback) {
  const char* env = std::getenv(name);
  std::string origin = env != nullptr && *env != '\0' ? env : fallback;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}
}  // namespace

std::string feishu_accounts_url() {
  return origin_from_env("KAVRO_FEISHU_ACCOUNTS_URL", kFeishuAccountsUrl);
}

std::string lark_accounts_url() {
  return origin_from_env("KAVRO_LARK_ACCOUNTS_URL", kLarkAccountsUrl);
}

// Non-negative JSON integers are stored as unsigned, so {"code":0} takes the unsigned branch and
// gives 0. A negative integer takes the first branch. Values above INT64_MAX, floats, strings and
// an absent code all give -1, which judge treats as a failure.
int64_t envelope_code(const Json& body) {
  if (!body.is_object()) return -1;
  auto it = body.find("code");
  if (it == body.end()) return -1;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v);
    }
  }
  return -1;
}

std::string envelope_msg(const Json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("msg");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

FeishuApi::FeishuApi(std::string_view base, std::string_view app_id, std::string_view app_secret)
    : base_(base),
      app_id_(store::trim_space(app_id)),
      app_secret_(store::trim_space(app_secret)),
      client_(platform_client_options()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// The Authorization header is added after any headers the caller passed, and Content-Type only
// when a body is present; GET callers pass {} for no body.
Result<HttpResponse> FeishuApi::request(
    std::string method, const std::string& path, const std::optional<std::string>& token,
    std::optional<std::string> body,
    std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = base_ + path;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) headers.emplace_back("Content-Type", "application/json");
  request.headers = std::move(headers);
  request.body = std::move(body);
  return client_.fetch(request);
}

// This request carries no token; the App ID and secret go in the body. An "expire" that is absent,
// negative or not an integer leaves the 7200 s default.
Result<std::pair<std::string, uint64_t>> FeishuApi::fetch_tenant_access_token() const {
  Json body{{"app_id", app_id_}, {"app_secret", app_secret_}};
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(request("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                                  std::nullopt, compact(body)),
                          "Feishu token request failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "token", ""));
  auto token = answer.find("tenant_access_token");
  if (token == answer.end() || !token->is_string()) {
    return Error("Feishu token response missing tenant_access_token");
  }
  uint64_t lifetime = 7200;
  auto expire = answer.find("expire");
  if (expire != answer.end() && expire->is_number_unsigned()) lifetime = expire->get<uint64_t>();
  return std::make_pair(token->get<std::string>(), lifetime);
}

// An answer with no "bot" member gives a null Json, which bot_open_id then reports as "Feishu bot
// info missing open_id".
Result<Json> FeishuApi::bot_info(const std::string& token) const {
  KAVRO_ASSIGN_OR_RETURN(HttpResponse response,
                         with_transport_text(request("GET", "/open-apis/bot/v3/info", token, {}),
                                             "Feishu bot info failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "bot info", ""));
  auto bot = answer.find("bot");
  return bot == answer.end() ? Json() : *bot;
}

Result<std::string> FeishuApi::bot_open_id(const std::string& token) const {
  KAVRO_ASSIGN_OR_RETURN(Json bot, bot_info(token));
  if (bot.is_object()) {
    auto id = bot.find("open_id");
    if (id != bot.end() && id->is_string()) return id->get<std::string>();
  }
  return Error("Feishu bot info missing open_id");
}

// receive_id_type=chat_id in the query makes the platform read receive_id as a chat id; content is
// sent as a compact JSON string.
Result<Json> FeishuApi::send_message(const std::string& token, std::string_view chat_id,
                                     std::string_view msg_type, const Json& content) const {
  Json body{{"receive_id", std::string(chat_id)},
            {"msg_type", std::string(msg_type)},
            {"content", compact(content)}};
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(request("POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
                                  token, compact(body)),
                          "Feishu send message failed: "));
  return judge_message(response, "send message");
}

Result<Json> FeishuApi::reply_message(const std::string& token, std::string_view message_id,
                                      std::string_view msg_type, const Json& content) const {
  // The id is checked and encoded before any request is made, so "", "." or ".." fail without a
  // network call.
  KAVRO_ASSIGN_OR_RETURN(std::string id, id_segment(message_id));
  Json body{{"msg_type", std::string(msg_type)}, {"content", compact(content)}};
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(
          request("POST", "/open-apis/im/v1/messages/" + id + "/reply", token, compact(body)),
          "Feishu reply failed: "));
  return judge_message(response, "reply");
}

Result<Json> FeishuApi::update_card(const std::string& token, std::string_view message_id,
                                    const Json& card) const {
  KAVRO_ASSIGN_OR_RETURN(std::string id, id_segment(message_id));
  Json body{{"content", compact(card)}};
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(request("PATCH", "/open-apis/im/v1/messages/" + id, token, compact(body)),
                          "Feishu card update failed: "));
  return judge_message(response, "card update");
}

// The card goes as a JSON string under "data", and the new id is read from "/data/card_id" of the
// answer.
Result<std::string> FeishuApi::create_card_entity(const std::string& token,
                                                  const Json& card) const {
  Json body{{"type", "card_json"}, {"data", compact(card)}};
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(request("POST", "/open-apis/cardkit/v1/cards", token, compact(body)),
                          "Feishu card entity create failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "card entity create",
                                            "Feishu card entity create response is not JSON: "));
  const Json* id = pointer(answer, "/data/card_id");
  if (id == nullptr || !id->is_string())
    return Error("Feishu card entity response missing card_id");
  return id->get<std::string>();
}

// Both ids are checked before the request; sequence is passed through unchanged, and apart from
// the envelope check the answer body is not used.
Status FeishuApi::stream_card_content(const std::string& token, std::string_view card_id,
                                      std::string_view element_id, std::string_view content,
                                      int64_t sequence) const {
  KAVRO_ASSIGN_OR_RETURN(std::string card, id_segment(card_id));
  KAVRO_ASSIGN_OR_RETURN(std::string element, id_segment(element_id));
  Json body{{"content", std::string(content)}, {"sequence", sequence}};
  KAVRO_ASSIGN_OR_RETURN(HttpResponse response,
                         with_transport_text(request("PUT",
                                                     "/open-apis/cardkit/v1/cards/" + card +
                                                         "/elements/" + element + "/content",
                                                     token, compact(body)),
                                             "Feishu card stream push failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "card stream push",
                                            "Feishu card stream push response is not JSON: "));
  (void)answer;
  return Status::Ok();
}

Status FeishuApi::finish_streaming_card(const std::string& token, std::string_view card_id,
                                        int64_t sequence) const {
  KAVRO_ASSIGN_OR_RETURN(std::string card, id_segment(card_id));
  // The settings object travels as the string {"config":{"streaming_mode":false}}, not as a nested
  // object.
  Json settings{{"config", {{"streaming_mode", false}}}};
  Json body{{"settings", compact(settings)}, {"sequence", sequence}};
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(request("PATCH", "/open-apis/cardkit/v1/cards/" + card + "/settings",
                                  token, compact(body)),
                          "Feishu card stream finish failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "card stream finish",
                                            "Feishu card stream finish response is not JSON: "));
  (void)answer;
  return Status::Ok();
}

// Only one page of at most 100 chats is requested, and no further pages are fetched. Missing or
// non-array "/data/items" gives an empty list, not an error.
Result<std::vector<Json>> FeishuApi::list_chats(const std::string& token) const {
  KAVRO_ASSIGN_OR_RETURN(
      HttpResponse response,
      with_transport_text(request("GET", "/open-apis/im/v1/chats?page_size=100", token, {}),
                          "Feishu chat list failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "chat list", ""));
  std::vector<Json> items;
  const Json* list = pointer(answer, "/data/items");
  if (list != nullptr && list->is_array()) items.assign(list->begin(), list->end());
  return items;
}

Result<ConnectConfig> FeishuApi::pull_connect_config() const {
  // Member order is part of the request: AppID first.
  OrderedJson body{{"AppID", app_id_}, {"AppSecret", app_secret_}};
  // Like the token request this sends no token; it adds a "locale: zh" header next to
  // Content-Type.
  KAVRO_ASSIGN_OR_RETURN(HttpResponse response,
                         with_transport_text(request("POST", "/callback/ws/endpoint", std::nullopt,
                                                     body.dump(), {{"locale", "zh"}}),
                                             "Feishu WS endpoint request failed: "));
  KAVRO_ASSIGN_OR_RETURN(Json answer, judge(response, "WS endpoint", ""));
  auto data = answer.find("data");
  if (data == answer.end()) return Error("Feishu WS endpoint response missing data");
  if (!data->is_object() || !data->contains("URL") || !(*data)["URL"].is_string()) {
    return Error("Feishu WS endpoint response missing URL");
  }
  ConnectConfig config;
  config.url = (*data)["URL"].get<std::string>();
  // The raw service_id value may start with one '+', and the rest must parse fully as an int32:
  // "+42" gives 42, while "42x", "" and a value out of range such as "99999999999" all end in the
  // missing service_id error.
  std::optional<std::string> service = parse_query_param(config.url, "service_id");
  std::optional<int32_t> id;
  if (service) {
    std::string_view text = *service;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) id = value;
  }
  if (!id) return Error("Feishu WS endpoint URL missing service_id");
  config.service_id = *id;
  // Only a positive integer replaces the 30 s default; 0, a negative value, a float or an absent
  // PingInterval keep 30.
  const Json* ping = pointer(*data, "/ClientConfig/PingInterval");
  if (ping != nullptr && ping->is_number_integer()) {
    if (ping->is_number_unsigned() && ping->get<uint64_t>() > 0) {
      config.ping_interval = ping->get<uint64_t>();
    } else if (!ping->is_number_unsigned() && ping->get<int64_t>() > 0) {
      config.ping_interval = static_cast<uint64_t>(ping->get<int64_t>());
    }
  }
  return config;
}

// The cache is checked against the steady clock. A fresh token is stored with 300 s taken off its
// lifetime, so 7200 is cached for 6900 s, and a lifetime of 300 or less is stored as expiring now.
Result<std::string> tenant_token(FeishuHandle& handle, const Clock& clock, const FeishuApi& api) {
  if (std::optional<std::string> cached = handle.cached_token(clock.steady_now())) return *cached;
  KAVRO_ASSIGN_OR_RETURN(auto fetched, api.fetch_tenant_access_token());
  auto now = clock.steady_now();
  auto expires = fetched.second <= 300 ? now : now + std::chrono::seconds(fetched.second - 300);
  handle.store_token(CachedToken{fetched.first, expires});
  return fetched.first;
}

std::optional<std::string> parse_query_param(std::string_view url, std::string_view key) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// "", "." and ".." are refused because as path segments they would leave the segment empty or
// change the path's level; any other id is percent-encoded.
Result<std::string> id_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return InvalidArgument("Invalid Feishu id: " + std::string(id));
  }
  return percent_encode(id);
}

}  // namespace kavro::feishu
