// feishu/registration.h
// One-click app registration through the accounts service's device-code
// flow: begin asks for a device code and a verification link (which must be
// https), poll asks until the platform hands over the new app's credentials,
// following a Lark tenant to the Lark accounts host, then stores them (the
// secret only in the secret store) and starts the bot. The session lives in
// the FeishuHandle; its lock is never held across a request. begin and poll
// block on HTTP (run them on the blocking pool); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/status.h"
#include "feishu/bot_settings.h"
#include "feishu/feishu_state.h"
#include "feishu/session.h"
#include "framework/app.h"

namespace kavro::feishu::registration {

// The answer of begin: {"url", "expiresInSecs", "intervalSecs"}.
struct FeishuRegistrationStart {
  std::string url;
  uint64_t expires_in_secs = 600;
  uint64_t interval_secs = 5;
  OrderedJson to_json() const;
};

// The answer of poll: {"status", "intervalSecs", "error", "config"}; status is
// "pending", "success", "denied", "expired" or "failed".
struct FeishuRegistrationPoll {
  std::string status;
  uint64_t interval_secs = 0;
  std::optional<std::string> error;
  std::optional<FeishuConfig> config;
  OrderedJson to_json() const;
};

// What one poll answered (every member optional).
struct PollResponse {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> tenant_brand;  // user_info.tenant_brand
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// The accounts service's HTTP settings: those of the platform
// (platform_client_options), with answers of at most kRegistrationAnswerBytes
// (a device code, a link and the new app's credentials).
inline constexpr uint64_t kRegistrationAnswerBytes = 64 * 1024;
HttpClientOptions registration_client_options();

// application/x-www-form-urlencoded: each byte but A-Z a-z 0-9 * - . _ as
// %XX, space as '+', pairs joined by '&' in the given order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// Asks the Feishu accounts host for a device code and stores the new session
// (replacing any earlier one). Fails before any request when the secret store
// is not open; otherwise, leaving the slot as it was, with
// "Feishu registration begin failed: ...", "... response unreadable: ...",
// "... response is not JSON: ..." or "Feishu registration URL is invalid: ...".
Result<FeishuRegistrationStart> begin(const FeishuEnv& env, const std::optional<std::string>& name,
                                      const std::optional<std::string>& desc);

// One poll of the session in progress; platform refusals are answers, not
// failures ("failed" with "no active registration" without a session).
Result<FeishuRegistrationPoll> poll(framework::App& app, const FeishuEnv& env);

// One poll request at `base_url`.
Result<PollResponse> poll_once(const HttpClient& client, std::string_view base_url,
                               std::string_view device_code);

// Stores the secret (trimmed), saves the App ID (trimmed) with enabled true,
// reloads the settings and starts the bot.
Result<FeishuConfig> finish_registration(framework::App& app, const FeishuEnv& env,
                                         std::string_view client_id,
                                         std::string_view client_secret);

// Forgets the session in progress, if any; nothing is sent.
void clear_registration(FeishuHandle& handle);

}  // namespace kavro::feishu::registration
