// feishu/registration.cpp
#include "feishu/registration.h"

#include <limits>

#include "base/json_decode.h"
#include "base/json_record.h"
#include "base/path_text.h"
#include "base/url.h"
#include "feishu/api.h"
#include "feishu/bot_lifecycle.h"
#include "store/unicode_space.h"

namespace kavro::feishu::registration {
namespace {

using namespace std::chrono_literals;

// Begin and poll both POST to this path, on whichever accounts host the session currently uses.
constexpr std::string_view kPath = "/oauth/v1/app/registration";

// Clamps at the maximum instead of wrapping around. For example, max-2 plus 5 gives max, so a poll
// interval raised by slow_down can never become small again.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Compares against "lark" ignoring the case of ASCII letters only, with no locale involved. "LaRk"
// matches; "lark " fails the length check; other bytes must match exactly.
bool is_lark(std::string_view brand) {
  static constexpr std::string_view kLark = "lark";
  if (brand.size() != kLark.size()) return false;
  for (size_t i = 0; i < brand.size(); ++i) {
    char c = brand[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLark[i]) return false;
  }
  return true;
}

// Readers for members that may be absent or null.
std::function<Status(const Json&)> read_optional(std::optional<std::string>& target) {
  // The lambda holds a reference to target, so the caller's optional must outlive the read_record
  // call. A null value leaves target unset, the same as an absent member, so the caller's defaults
  // still apply.
  return [&target](const Json& v) -> Status {
    if (v.is_null()) return Status::Ok();
    KAVRO_ASSIGN_OR_RETURN(target, decode_string(v));
    return Status::Ok();
  };
}

std::function<Status(const Json&)> read_optional(std::optional<uint64_t>& target) {
  return [&target](const Json& v) -> Status {
    if (v.is_null()) return Status::Ok();
    // decode_u64 rejects negative numbers: an interval of -1 fails with "expected u64".
    KAVRO_ASSIGN_OR_RETURN(target, decode_u64(v));
    return Status::Ok();
  };
}

struct BeginResponse {
  std::string device_code;
  std::string verification_uri_complete;
  uint64_t interval = 5;
  uint64_t expires_in = 600;
};

// Each member gets its own reader. The tests show that unknown members are ignored, duplicate
// members are rejected, and an array answer is read by position in the order listed here.
Result<BeginResponse> read_begin(const Json& json) {
  std::optional<std::string> device_code, uri;
  std::optional<uint64_t> interval, expires_in;
  KAVRO_RETURN_IF_ERROR(read_record(json, "BeginResponse",
                                    {{"device_code", read_optional(device_code)},
                                     {"verification_uri_complete", read_optional(uri)},
                                     {"interval", read_optional(interval)},
                                     {"expires_in", read_optional(expires_in)}}));
  // The device code and the link are required. The interval and the expiry fall back to 5 and 600
  // when they are missing or null.
  if (!device_code) return json_missing_field("device_code");
  if (!uri) return json_missing_field("verification_uri_complete");
  return BeginResponse{*device_code, *uri, interval.value_or(5), expires_in.value_or(600)};
}

Result<PollResponse> read_poll(const Json& json) {
  PollResponse response;
  // user_info is read as a nested record only to fill response.tenant_brand. A null user_info is
  // accepted, while a string fails with "expected struct UserInfo".
  auto user_info = [&response](const Json& v) -> Status {
    if (v.is_null()) return Status::Ok();
    return read_record(v, "UserInfo", {{"tenant_brand", read_optional(response.tenant_brand)}});
  };
  KAVRO_RETURN_IF_ERROR(
      read_record(json, "PollResponse",
                  {{"client_id", read_optional(response.client_id)},
                   {"client_secret", read_optional(response.client_secret)},
                   {"user_info", user_info},
                   {"error", read_optional(response.error)},
                   {"error_description", read_optional(response.error_description)}}));
  return response;
}

// POSTs the form and reads the answer into a record, whatever the status.
template <typename T>
Result<T> exchange(const HttpClient& client, std::string_view base_url, std::string_view stage,
                   const std::vector<std::pair<std::string, std::string>>& pairs,
                   Result<T> (*read)(const Json&)) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(base_url) + std::string(kPath);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_body(pairs);
  // The stage name goes into every error, so messages read "Feishu registration begin …" or
  // "Feishu registration poll …".
  const std::string prefix = "Feishu registration " + std::string(stage);
  Result<HttpResponse> response = client.fetch(request);
  // Transport failures end up here as "failed", including a body larger than the client's
  // max_body_bytes.
  if (!response.ok()) return Error(prefix + " failed: " + response.error());
  // The HTTP status is never checked. A 500 whose body is valid JSON is read like a 200, and only
  // the body decides the outcome.
  if (!is_valid_utf8(response->body)) {
    return Error(prefix + " response unreadable: stream did not contain valid UTF-8");
  }
  Result<Json> json = parse_json_unique_keys(response->body);
  // Parse failures and record failures share the "response is not JSON" wording. A repeated key is
  // rejected at the parse step by parse_json_unique_keys.
  Result<T> record = json.ok() ? read(*json) : Result<T>(json.status());
  if (!record.ok()) return Error(prefix + " response is not JSON: " + record.error());
  return record;
}

// The verification link with the program's parameters added to its query.
// Only an https link is handed on: the page opens it.
Result<std::string> verification_url(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& extra) {
  const std::string prefix = "Feishu registration URL is invalid: ";
  Result<Url> url = parse_url(text);
  if (!url.ok()) return Error(prefix + url.error());
  // The scheme must be exactly "https", so http, javascript: and file: links all fail here and
  // never reach the page.
  if (url->scheme != "https") return Error(prefix + "the address must use https");
  if (url->host.empty()) return Error(prefix + "the address has no host");
  const std::string added = form_body(extra);
  url->query = url->query && !url->query->empty() ? *url->query + "&" + added : added;
  std::string out = url->href();
  // The fragment is appended after href(), so it ends up after the added parameters, as in
  // "…&tp=sdk#frag".
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

// Gives the trimmed text, or nothing when the text is absent or blank. "  My bot  " becomes "My
// bot"; " \t " is dropped.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = store::trim_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Runs `change` on the slot only while it still holds the session of
// `device_code` (a later begin's session is left alone).
void update_if_same(FeishuHandle& handle, const std::string& device_code,
                    const std::function<void(std::optional<RegistrationSession>&)>& change) {
  // The check and the change run inside one update_registration call. A new begin that replaced
  // the session during a poll's request is therefore never overwritten by that poll.
  handle.update_registration([&](std::optional<RegistrationSession>& slot) {
    if (slot && slot->device_code == device_code) change(slot);
  });
}

}  // namespace

OrderedJson FeishuRegistrationStart::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["url"] = url;
  json["expiresInSecs"] = expires_in_secs;
  json["intervalSecs"] = interval_secs;
  return json;
}

OrderedJson FeishuRegistrationPoll::to_json() const {
  OrderedJson json = OrderedJson::object();
  json["status"] = status;
  json["intervalSecs"] = interval_secs;
  // An absent error and an absent config are written as JSON null, so all four keys are always
  // present.
  json["error"] = error ? OrderedJson(*error) : OrderedJson();
  json["config"] = config ? feishu_config_to_json(*config) : OrderedJson();
  return json;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      // The bytes kept as they are: letters, digits and * - . _ only. '~' is percent-encoded.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // Writes the high nibble and then the low one in uppercase hex, one escape per byte. '&'
        // (0x26) becomes %26, and each byte of a multibyte UTF-8 character is escaped separately.
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // '&' is written only between pairs, so an empty list gives "".
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

HttpClientOptions registration_client_options() {
  HttpClientOptions options = platform_client_options();
  // Keeps the platform settings and only lowers the body cap to kRegistrationAnswerBytes.
  options.max_body_bytes = kRegistrationAnswerBytes;
  return options;
}

Result<FeishuRegistrationStart> begin(const FeishuEnv& env, const std::optional<std::string>& name,
                                      const std::optional<std::string>& desc) {
  // The app secret this registration obtains can only be kept in the secret
  // store: without one, asking the platform would create an app in vain.
  KAVRO_RETURN_IF_ERROR(env.secret_store().status());
  // The client is shared because it is stored in the session. Every later poll uses the same
  // client, and the shared_ptr keeps it alive while a poll works on its copy of the session.
  auto client = std::make_shared<const HttpClient>(registration_client_options());
  KAVRO_ASSIGN_OR_RETURN(BeginResponse answer,
                         exchange<BeginResponse>(*client, env.accounts_url, "begin",
                                                 {{"action", "begin"},
                                                  {"archetype", "PersonalAgent"},
                                                  {"auth_method", "client_secret"},
                                                  {"request_user_info", "open_id"}},
                                                 &read_begin));
  FeishuRegistrationStart start;
  // Clamps the platform's values: interval at least 1 and expiry at least 60, so interval 0
  // becomes 1 and expires_in 30 becomes 60.
  start.interval_secs = std::max<uint64_t>(answer.interval, 1);
  start.expires_in_secs = std::max<uint64_t>(answer.expires_in, 60);
  std::vector<std::pair<std::string, std::string>> extra{
      {"from", "sdk"}, {"source", "kavro-desktop"}, {"tp", "sdk"}};
  if (std::optional<std::string> n = given(name)) extra.emplace_back("name", *n);
  if (std::optional<std::string> d = given(desc)) extra.emplace_back("desc", *d);
  // The link is checked before the session is stored. A rejected link, like any failed request,
  // leaves the earlier session in its slot.
  KAVRO_ASSIGN_OR_RETURN(start.url, verification_url(answer.verification_uri_complete, extra));
  RegistrationSession session{answer.device_code, env.accounts_url, client, start.interval_secs};
  // The new session replaces any earlier one, including one from a different host.
  env.handle.update_registration(
      [&session](std::optional<RegistrationSession>& slot) { slot = std::move(session); });
  return start;
}

Result<PollResponse> poll_once(const HttpClient& client, std::string_view base_url,
                               std::string_view device_code) {
  return exchange<PollResponse>(client, base_url, "poll",
                                {{"action", "poll"}, {"device_code", std::string(device_code)}},
                                &read_poll);
}

Result<FeishuRegistrationPoll> poll(framework::App& app, const FeishuEnv& env) {
  // registration() returns a copy, so no lock is held while requests run. Later changes to the
  // slot go through update_if_same.
  std::optional<RegistrationSession> session = env.handle.registration();
  if (!session) return FeishuRegistrationPoll{"failed", 0, "no active registration", std::nullopt};
  // This is the interval before any slow_down raise. Every outcome except slow_down reports it.
  const uint64_t interval = session->poll_interval;
  KAVRO_ASSIGN_OR_RETURN(PollResponse answer,
                         poll_once(*session->client, session->base_url, session->device_code));
  // A Lark tenant on another host moves the stored session to the Lark host, and that host is
  // polled again within this same call; its answer replaces the first one. Once the session's
  // base_url is the Lark host, this branch does not run again.
  if (answer.tenant_brand && is_lark(*answer.tenant_brand) &&
      session->base_url != env.lark_accounts_url) {
    update_if_same(env.handle, session->device_code,
                   [&env](std::optional<RegistrationSession>& slot) {
                     slot->base_url = env.lark_accounts_url;
                   });
    KAVRO_ASSIGN_OR_RETURN(
        answer, poll_once(*session->client, env.lark_accounts_url, session->device_code));
  }
  // Success needs both the id and the secret. An id alone falls through to the checks on error.
  if (answer.client_id && answer.client_secret) {
    // If storing fails, the error is returned and the session stays in its slot, so the next poll
    // can try again.
    KAVRO_ASSIGN_OR_RETURN(FeishuConfig config,
                           finish_registration(app, env, *answer.client_id, *answer.client_secret));
    return FeishuRegistrationPoll{"success", interval, std::nullopt, std::move(config)};
  }
  // A missing error counts as pending, so an answer of "{}" keeps the flow waiting.
  if (!answer.error || *answer.error == "authorization_pending") {
    return FeishuRegistrationPoll{"pending", interval, std::nullopt, std::nullopt};
  }
  if (*answer.error == "slow_down") {
    // Each slow_down adds 5 to the stored interval: 3, then 8, 13 and 18.
    const uint64_t raised = saturating_add(interval, 5);
    update_if_same(
        env.handle, session->device_code,
        [raised](std::optional<RegistrationSession>& slot) { slot->poll_interval = raised; });
    return FeishuRegistrationPoll{"pending", raised, std::nullopt, std::nullopt};
  }
  // Every other error ends the session before answering. The comparisons are exact, so
  // "Access_Denied" is reported as failed, not denied.
  update_if_same(env.handle, session->device_code,
                 [](std::optional<RegistrationSession>& slot) { slot.reset(); });
  if (*answer.error == "access_denied") {
    return FeishuRegistrationPoll{"denied", interval, answer.error_description, std::nullopt};
  }
  if (*answer.error == "expired_token") {
    return FeishuRegistrationPoll{"expired", interval, answer.error_description, std::nullopt};
  }
  std::string error = *answer.error;
  // Example: error "boom" with description "went wrong" is reported as "boom: went wrong".
  if (answer.error_description) error += ": " + *answer.error_description;
  return FeishuRegistrationPoll{"failed", interval, std::move(error), std::nullopt};
}

Result<FeishuConfig> finish_registration(framework::App& app, const FeishuEnv& env,
                                         std::string_view client_id,
                                         std::string_view client_secret) {
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  // The secret is stored, trimmed, before the settings are touched, and only the secret store ever
  // holds it. The settings are loaded first so the target chat and push_summary are kept; only the
  // app ID and enabled change.
  KAVRO_RETURN_IF_ERROR(
      store->secret_set(secrets::kFeishuAppSecretAccount, store::trim_space(client_secret)));
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, load_config(app.paths(), *store));
  config.app_id = std::string(store::trim_space(client_id));
  config.enabled = true;
  KAVRO_RETURN_IF_ERROR(save_config_file(app.paths(), config));
  // Reloads from disk so the answer shows exactly what was saved, including hasSecret.
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig saved, load_config(app.paths(), *store));
  start_bot(app, env);
  return saved;
}

void clear_registration(FeishuHandle& handle) {
  // Clearing an empty slot does nothing.
  handle.update_registration([](std::optional<RegistrationSession>& slot) { slot.reset(); });
}

}  // namespace kavro::feishu::registration
