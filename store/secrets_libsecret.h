// store/secrets_libsecret.h
// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC)
// through libsecret, opened on the first connection: one item per account in the default
// collection, with the attributes service = "com.kavro.tolvimark" and account = <account name>, and
// the label "Kavro: <account>". The default collection is addressed by its
// alias; a missing one is created, and a locked one unlocked, through the
// service's own prompt. connect() first asks the session bus, on a
// connection of its own, whether the service is there, then opens the
// session; it and every later call block their thread (never the main
// loop's: callers run them on the blocking pool) until the service answers, a
// limit passes or the thread's runner stops. A service that leaves the bus
// (its owner ends) and comes back, or is taken over by another program, is
// found again by the next call: while nobody serves it, every call fails with
// secret_service_not_running(). Safe from any thread: each call runs on a
// main context of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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

// How long reaching the Secret Service may wait for the session bus or the
// service to answer: D-Bus's own limit for one call.
inline constexpr std::chrono::milliseconds kServiceAnswerLimit = std::chrono::seconds(25);

// Where and how connect() reaches the service.
struct SecretServiceReach {
  std::chrono::milliseconds answer_limit = kServiceAnswerLimit;
  // The limit of every later call, its prompt included.
  std::chrono::milliseconds call_limit = kKeyringPromptLimit;
};

class SecretServiceBackend final : public SecretBackend {
 public:
  // Reaches the Secret Service on the calling thread: asks the session bus
  // on a connection of its own whether anybody serves the Secret Service
  // (GLib's shared session connection is used only once the bus has
  // answered: its first handshake with a bus that does not answer has no
  // limit, and every later user of it waits behind that under a lock no
  // cancellation ends), then opens a session with the service (starting it
  // when the bus can). Fails with
  //  - no_secret_service(...) when there is none: no session bus (no address,
  //    or the bus refuses at once), or nobody serves org.freedesktop.secrets
  //    and the bus cannot start it, or libsecret is missing;
  //  - storage_unavailable("the session bus did not answer within 25 s") or
  //    ("the Secret Service did not answer within 25 s") when they take the
  //    calls and do not answer, or with the service's own failure;
  //  - Cancelled("the program is ending: the session bus had not answered")
  //    or ("... the keyring had not answered") once the runner of the calling
  //    thread stops (base/thread_cancel.h).
  // Every later call names what did not answer the same way: it asks the bus
  // a question of its own alongside, and a call the bus did not answer for
  // fails with "the session bus did not answer within <limit>", or its
  // ending's words name the session bus.
  static Result<std::unique_ptr<SecretServiceBackend>> connect(
      const SecretServiceReach& reach = {});
  // The same through `library` (libsecret_library()).
  static Result<std::unique_ptr<SecretServiceBackend>> connect(
      const Result<const LibsecretLibrary*>& library, const SecretServiceReach& reach);
  ~SecretServiceBackend() override;

  Result<std::optional<std::string>> read(std::string_view account) override;
  Status write(std::string_view account, std::string_view secret) override;
  Status erase(std::string_view account) override;

 private:
  struct Service;
  explicit SecretServiceBackend(std::unique_ptr<Service> service);
  std::unique_ptr<Service> service_;  // its proxy guarded by its own lock
};

}  // namespace kavro::secrets
