// webdav/config.h
// The WebDAV settings: the record kept in <app data>/local-webdav/config.json
// (members in their fixed order, two-space indent, replaced crash-safely),
// the server password kept only in the secret store (account
// kavro_webdav_password), the checks of the server URL and the remote folder,
// and the bodies of the settings commands. Free functions, safe from any
// thread; nothing is cached: every caller loads the record afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "base/url.h"
#include "store/secrets.h"
#include "store/set_aside.h"

namespace kavro::webdav {

inline constexpr char kDefaultRemotePath[] = "Kavro";

struct WebdavConfig {
  bool enabled = false;
  std::string url;
  std::string username;
  std::string remote_path = kDefaultRemotePath;  // "remotePath"
  bool auto_sync = false;                        // "autoSync"
  bool allow_self_signed = false;                // "allowSelfSigned"
  std::optional<std::string> last_sync_at;       // "lastSyncAt"
  bool has_password = false;                     // "hasPassword"
  friend bool operator==(const WebdavConfig&, const WebdavConfig&) = default;
};

// From an object (`enabled` required, the rest optional, unknown members
// ignored) or an array read in member order (at least one element, at most
// eight). A member of the wrong type fails with the decoder's text.
Result<WebdavConfig> webdav_config_from_json(const Json& json);
// The eight members in their fixed order.
OrderedJson to_json(const WebdavConfig& config);

// <app data>/local-webdav/config.json; creates the folders.
Result<std::filesystem::path> webdav_config_path(const AppPaths& app);
// The file with hasPassword from the secret store; the defaults when it is
// missing, or when it does not read: then it is set aside
// (store/set_aside.h) and logged, or, when no copy can be made, it stays and
// `unreadable` (when given) says so.
Result<WebdavConfig> load_webdav_config(
    const AppPaths& app, secrets::SecretStore& secrets,
    std::optional<store::UnreadableSettings>* unreadable = nullptr);
// The answer of `webdav_config_get` and `webdav_config_save`: the eight
// members, then "passwordFile" (the file the secret store keeps the password
// in, when it is the program's own file rather than the keyring) and
// "damagedCopy" (the set-aside settings file the defaults in force came
// from, until settings are saved again), each only when it applies; and
// "unreadable" (store/set_aside.h) for a damaged file that stays in place.
OrderedJson config_answer(const AppPaths& app, const WebdavConfig& config,
                          const secrets::SecretStore& secrets,
                          const std::optional<store::UnreadableSettings>& unreadable = {});
// Writes the record as it is (hasPassword included), crash-safely.
Status save_webdav_config(const AppPaths& app, const WebdavConfig& config);

// "Kavro".
std::string default_remote_path();
// Trimmed, slashes at both ends removed; "Kavro" when nothing is left.
std::string normalize_remote_path(std::string_view text);
// Fails with "Remote folder is not valid" when a segment of the normalised
// path is "." or "..": such a folder would put the files beside the server
// URL's own folder or above it.
Status check_remote_path(std::string_view normalized);
// The trimmed text as an absolute http(s) URL with a host: "Server URL is not
// a valid URL", "Server URL must use http or https", "Server URL is missing a
// host".
Result<Url> validate_url(std::string_view text);

// `webdav_config_save`: cleans (trims url and username, normalises the remote
// path), checks when enabled, writes, and answers the record with hasPassword
// from the secret store. A secret store that fails after the write fails with
// "The settings were saved, but whether a password is kept could not be
// read: <reason>".
Result<WebdavConfig> webdav_config_save(const AppPaths& app, secrets::SecretStore& secrets,
                                        WebdavConfig config);
// `webdav_set_password`: a non-empty password is stored as given; an empty
// one removes the stored password.
Status webdav_set_password(secrets::SecretStore& secrets, std::string_view password);

// The stored password; "WebDAV password is not configured" when there is none.
Result<std::string> stored_password(secrets::SecretStore& secrets);

}  // namespace kavro::webdav
