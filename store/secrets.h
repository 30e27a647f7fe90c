// store/secrets.h
// The program's secrets by account name, and the front-end's secret map: the
// item "kavro_secrets_v1" holds one compact JSON object (entry name -> secret
// text) that secure_update_vault_entry changes one entry at a time.
// One SecretStore exists per process, created at start-up over the backend
// that open_secret_backend() chose, and shared by reference. Its methods are
// safe from any thread, and may wait on the keyring (run them on the blocking
// pool, never on the event loop); only the secret-map update takes a lock (the
// secret-map lock, held across its read and write). No secret is ever logged,
// put into an error text or kept between calls.
//
//   SecretStore secrets(open_secret_backend({.mode_text = getenv(...), ...}));
//   KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> pw,
//   secrets.secret_get(kWebdavPasswordAccount));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "store/secrets_backend.h"

namespace kavro::secrets {

// Accounts of the core itself; the front-end's plain secret commands refuse them.
inline constexpr char kWebdavPasswordAccount[] = "kavro_webdav_password";
inline constexpr char kFeishuAppSecretAccount[] = "kavro_feishu_app_secret";
// The front-end's secret map.
inline constexpr char kSecretMapAccount[] = "kavro_secrets_v1";

class SecretStore {
 public:
  explicit SecretStore(std::unique_ptr<SecretBackend> backend);

  // The secret of `account`, absent when there is none. Fails with "Attribute
  // user is invalid: cannot be empty" for an empty account, "Data is not UTF-8
  // encoded", or the backend's failure.
  Result<std::optional<std::string>> secret_get(std::string_view account);
  // Creates or replaces the secret (same empty-account failure).
  Status secret_set(std::string_view account, std::string_view secret);
  // Removes the secret; a missing one counts as removed.
  Status secret_delete(std::string_view account);

  // Sets the entry `entry` of the secret map to `secret`, or removes it when
  // `secret` is absent, under the secret-map lock. Writes nothing when the map
  // already holds exactly that; deletes the item when the map becomes empty.
  // An item that is not a JSON object fails the update ("The secret map
  // kavro_secrets_v1 does not hold a JSON object; it is left as it is") and is
  // not touched. After an update was unwound by an exception, every later one
  // fails with "secret vault lock is poisoned".
  Status update_vault_entry(std::string_view entry, std::optional<std::string_view> secret);

  SecretBackend& backend() { return *backend_; }
  // The file the secrets go to when the backend is the program's own file
  // (see SecretBackend::file); none for the keyring.
  std::optional<std::filesystem::path> file() const { return backend_->file(); }

 private:
  Status update_locked(std::string_view entry, std::optional<std::string_view> secret);

  const std::unique_ptr<SecretBackend> backend_;
  std::mutex vault_mu_;          // the secret-map lock
  bool vault_poisoned_ = false;  // guarded by vault_mu_
};

// Command bodies (synchronous). The three plain ones refuse the core's own
// accounts with "Account <name> is reserved for the program".
// `secure_get_secret`: {account} -> the secret, or absent (null).
Result<std::optional<std::string>> secure_get_secret(SecretStore& store, std::string_view account);
// `secure_set_secret`: {account, value} -> null.
Status secure_set_secret(SecretStore& store, std::string_view account, std::string_view value);
// `secure_delete_secret`: {account} -> null.
Status secure_delete_secret(SecretStore& store, std::string_view account);
// `secure_update_vault_entry`: {account (the entry name), value (absent
// removes)} -> null.
Status secure_update_vault_entry(SecretStore& store, std::string_view account,
                                 std::optional<std::string_view> value);

// Which backend keeps the secrets ($KAVRO_SECRET_STORE).
enum class SecretStoreMode { kAuto, kSecretService, kFile };

// "auto" (also unset or empty), "secret-service" or "file"; anything else
// fails with "KAVRO_SECRET_STORE must be auto, secret-service or file".
Result<SecretStoreMode> parse_secret_store_mode(const char* text);

struct SecretBackendOptions {
  const char* mode_text = nullptr;    // the value of KAVRO_SECRET_STORE, or null
  std::filesystem::path file_folder;  // the file store's folder, <app data>/secrets
  // Reaches the Secret Service on the calling thread; SecretServiceBackend::
  // connect by default (tests give a failing or a fake one). A failure coded
  // as no_secret_service() means the machine has none.
  std::function<Result<std::unique_ptr<SecretBackend>>()> connect_secret_service;
};

// Chooses the backend at start-up without waiting on any bus. Secrets never
// move between backends. Warnings go to the log (target kavro_desk::secrets).
//  - file: the file store, with one warning line;
//  - secret-service: the Secret Service, reached by the first call (see
//    SecretServiceBackend::connect); while it cannot be reached every call
//    fails with that reason and the next one tries again (no fallback);
//  - auto: the file store when its file exists from an earlier run (with one
//    warning line naming it); else the Secret Service as above, except that a
//    machine without one (no session bus, or nobody serves the Secret Service
//    on it) gets the file store from then on, with one warning line giving the
//    reason. A service that is there but does not answer fails the call and is
//    asked again by the next: it is never taken for no service, nor is one
//    that this run found and that went away.
// Calls that cannot reach the service log one warning line for each run of
// them, until a call reaches it again.
// An invalid mode gives a backend whose every call fails with the reason
// (warned once). Never fails itself.
std::unique_ptr<SecretBackend> open_secret_backend(const SecretBackendOptions& options);

// <app data>/secrets (not created).
Result<std::filesystem::path> secret_file_folder(const AppPaths& app);

}  // namespace kavro::secrets
