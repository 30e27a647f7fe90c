// store/secrets_libsecret.h
// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC)
// through libsecret: one item per account in the default collection, with the
// attributes service = "com.kavro.tolvimark" and account = <account name>, and
// the label "Kavro: <account>". The session with the service is opened once
// by connect(); every call then blocks on D-Bus until the service answers.
// Safe from any thread (libsecret's synchronous calls run their own loop).
#pragma once

#include <memory>

#include "store/secrets_backend.h"

namespace kavro::secrets {

class SecretServiceBackend final : public SecretBackend {
 public:
  // Opens a session with the Secret Service on the session bus (starting the
  // service when the bus can). Fails with storage_unavailable() when no bus or
  // no service can be reached.
  static Result<std::unique_ptr<SecretServiceBackend>> connect();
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
