// store/secrets_libsecret.h
// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC)
// through libsecret, opened on the first connection: one item per account in the default
// collection, with the attributes service = "com.kavro.tolvimark" and account = <account name>, and
// the label "Kavro: <account>". The default collection is addressed by its
// alias; a missing one is created, and a locked one unlocked, through the
// service's own prompt. The session with the service is opened once by
// connect(); every call then blocks its thread (never the main loop's: callers
// run it on the blocking pool) until the service answers or the prompt limit
// passes. Safe from any thread: each call runs on a main context of its own.
#pragma once

#include <chrono>
#include <memory>

#include "store/secrets_backend.h"

namespace kavro::secrets {

// How long one call may wait for the service, its prompt included: long
// enough to choose a keyring password, short enough not to hold a pool thread
// for ever when nobody answers.
inline constexpr std::chrono::milliseconds kKeyringPromptLimit = std::chrono::seconds(60);

// "The system keyring did not unlock: <reason>": the prompt that creates or
// unlocks the keyring was dismissed ("the keyring prompt was dismissed"),
// failed, or got no answer in time ("no answer from the keyring within 60 s").
inline Status keyring_did_not_unlock(const std::string& reason) {
  return Unavailable("The system keyring did not unlock: " + reason);
}

struct LibsecretLibrary;  // store/libsecret_library.h

class SecretServiceBackend final : public SecretBackend {
 public:
  // Opens a session with the Secret Service on the session bus (starting the
  // service when the bus can). Fails with storage_unavailable() when no bus or
  // no service can be reached. Each later call is cancelled, and fails with
  // keyring_did_not_unlock(), when it has not ended within `limit`.
  static Result<std::unique_ptr<SecretServiceBackend>> connect(
      std::chrono::milliseconds limit = kKeyringPromptLimit);
  // The same through `library` (libsecret_library()); a library that could
  // not be opened fails with storage_unavailable() naming it.
  static Result<std::unique_ptr<SecretServiceBackend>> connect(
      const Result<const LibsecretLibrary*>& library, std::chrono::milliseconds limit);
  ~SecretServiceBackend() override;

  Result<std::optional<std::string>> read(std::string_view account) override;
  Status write(std::string_view account, std::string_view secret) override;
  Status erase(std::string_view account) override;

 private:
  struct Service;
  explicit SecretServiceBackend(std::unique_ptr<Service> service);
  std::unique_ptr<Service> service_;  // immutable after construction
};

}  // namespace kavro::secrets
