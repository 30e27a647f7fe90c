// store/secrets_backend.h
// Where secrets are kept: one secret per account name under the program's
// service "com.kavro.tolvimark". Realisations: the Secret Service through
// libsecret (store/secrets_libsecret.h), an owner-only JSON file
// (store/secrets_file.h) and an in-memory fake (testing/fake_secret_backend.h).
// Account names are opaque keys, never parts of a path. Secret bytes are
// handed through unchanged; the UTF-8 check belongs to the caller
// (store/secrets.h). Every realisation is safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::secrets {

// The service every item of the program is kept under.
inline constexpr char kSecretService[] = "com.kavro.tolvimark";

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // The secret of `account` (never empty here), or absent when there is none.
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Status write(std::string_view account, std::string_view secret) = 0;
  // Removes the item; a missing item counts as removed.
  virtual Status erase(std::string_view account) = 0;

  // The file the secrets are kept in when it is the program's own file; none
  // for a keyring (the Secret Service) and the doubles that stand for one.
  virtual std::optional<std::filesystem::path> file() const { return std::nullopt; }
};

// "Couldn't access platform secure storage: <reason>": the store cannot be
// reached or used at all (no service, locked, refused permissions).
inline Status storage_unavailable(const std::string& reason) {
  return Unavailable("Couldn't access platform secure storage: " + reason);
}

// The same words for a machine without a Secret Service at all (no session
// bus, or nobody serves the Secret Service on it): the one case in which the
// program may keep its secrets in its own file instead. Told apart from a
// service that is there but does not answer by its code (kNotFound).
inline Status no_secret_service(const std::string& reason) {
  return Status(StatusCode::kNotFound, "Couldn't access platform secure storage: " + reason);
}
inline bool is_no_secret_service(const Status& status) {
  return status.code() == StatusCode::kNotFound;
}

// The failure of every call while a Secret Service that this run used has
// gone from the session bus (nobody owns its name and the bus cannot start
// it): its name's next owner is used as soon as there is one.
inline Status secret_service_not_running() {
  return storage_unavailable("the Secret Service is not running");
}

// "Platform secure storage failure: <reason>": any other failure of the store.
inline Status storage_failure(const std::string& reason) {
  return Error("Platform secure storage failure: " + reason);
}

}  // namespace kavro::secrets
