// feishu/api.h
// The Feishu open platform's REST client: tenant token (and its cache in the
// FeishuHandle), bot info, messages, card updates, CardKit cards, chat list
// and the long connection's endpoint request. Every call blocks (libcurl with
// redirects off, since the requests carry the secret or the token): run them
// on the blocking pool. A FeishuApi holds only its settings; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/status.h"
#include "feishu/feishu_state.h"

namespace kavro::feishu {

// The open platform's REST base; KAVRO_FEISHU_BASE_URL replaces it.
inline constexpr const char* kFeishuBaseUrl = "https://open.feishu.cn";
std::string feishu_base_url();

// The most bytes of one REST answer: the largest (a page of 100 chats, a
// message with its card) are tens of KiB.
inline constexpr uint64_t kPlatformAnswerBytes = 1 << 20;
// The platform's HTTP settings: no redirects (answers carry the tenant token
// or an app secret), 10 s to connect, 15 s in all, kPlatformAnswerBytes.
HttpClientOptions platform_client_options();
// The accounts hosts of app registration (origins without a trailing '/');
// KAVRO_FEISHU_ACCOUNTS_URL and KAVRO_LARK_ACCOUNTS_URL replace them.
inline constexpr const char* kFeishuAccountsUrl = "https://accounts.feishu.cn";
inline constexpr const char* kLarkAccountsUrl = "https://accounts.larksuite.com";
std::string feishu_accounts_url();
std::string lark_accounts_url();

// The answer of the endpoint request.
struct ConnectConfig {
  std::string url;
  int32_t service_id = 0;
  uint64_t ping_interval = 30;  // seconds
};

class FeishuApi {
 public:
  // `base` loses every trailing '/'; App ID and secret are trimmed.
  FeishuApi(std::string_view base, std::string_view app_id, std::string_view app_secret);

  const std::string& base() const { return base_; }
  const std::string& app_id() const { return app_id_; }

  // (token, lifetime in seconds; 7200 when the answer gives none).
  Result<std::pair<std::string, uint64_t>> fetch_tenant_access_token() const;
  // The answer's "bot" member (null when absent).
  Result<Json> bot_info(const std::string& token) const;
  // "open_id" of bot_info; "Feishu bot info missing open_id".
  Result<std::string> bot_open_id(const std::string& token) const;
  Result<Json> send_message(const std::string& token, std::string_view chat_id,
                            std::string_view msg_type, const Json& content) const;
  Result<Json> reply_message(const std::string& token, std::string_view message_id,
                             std::string_view msg_type, const Json& content) const;
  Result<Json> update_card(const std::string& token, std::string_view message_id,
                           const Json& card) const;
  // The new card's id.
  Result<std::string> create_card_entity(const std::string& token, const Json& card) const;
  Status stream_card_content(const std::string& token, std::string_view card_id,
                             std::string_view element_id, std::string_view content,
                             int64_t sequence) const;
  Status finish_streaming_card(const std::string& token, std::string_view card_id,
                               int64_t sequence) const;
  // The first page of "/data/items".
  Result<std::vector<Json>> list_chats(const std::string& token) const;
  // POST /callback/ws/endpoint with the App ID and secret.
  Result<ConnectConfig> pull_connect_config() const;

 private:
  Result<HttpResponse> request(std::string method, const std::string& path,
                               const std::optional<std::string>& token,
                               std::optional<std::string> body,
                               std::vector<std::pair<std::string, std::string>> headers = {}) const;

  std::string base_;
  std::string app_id_;
  std::string app_secret_;
  HttpClient client_;
};

// The cached tenant token, fetched (and cached for lifetime - 300 s) when the
// cache holds none valid now.
Result<std::string> tenant_token(FeishuHandle& handle, const Clock& clock, const FeishuApi& api);

// The raw value of `key` in the URL's query (no decoding); absent when none.
std::optional<std::string> parse_query_param(std::string_view url, std::string_view key);

// `id` percent-encoded as one path segment; "Invalid Feishu id: <id>" for "",
// "." and "..".
Result<std::string> id_segment(std::string_view id);

// The envelope's "code" (-1 unless a signed 64-bit integer) and "msg".
int64_t envelope_code(const Json& body);
std::string envelope_msg(const Json& body);

}  // namespace kavro::feishu
