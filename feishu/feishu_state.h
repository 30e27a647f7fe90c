// feishu/feishu_state.h
// The Feishu bot's shared state: its observable status, the generation
// counter that ends stale connection loops, the long connections open now,
// the app registration in progress and the tenant-token cache. One
// FeishuHandle per process, owned by the program's services and shared by
// reference. Any thread: each slot sits behind its own mutex, taken only for
// a copy or a change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "framework/app.h"

namespace kavro::feishu {

// The bot's observable status. `state` is one of "disabled", "connecting",
// "online", "reconnecting", "error"; `updated_at` is RFC 3339 UTC with
// milliseconds.
struct FeishuStatus {
  std::string state = "disabled";
  std::optional<std::string> error;
  std::optional<std::string> reason;
  std::string updated_at;
  // {"state", "error", "reason", "updatedAt"}; absent error and reason are null.
  OrderedJson to_json() const;
};

enum class FeishuState : uint8_t { kDisabled, kConnecting, kOnline, kReconnecting, kError };

// The REST client's tenant token and the monotonic instant it stops being used.
struct CachedToken {
  std::string token;
  std::chrono::steady_clock::time_point expires_at;
};

// The app registration in progress: the device code, the accounts host that
// polls go to, the client built by begin (shared by every poll) and the
// interval the caller is told to wait between polls.
struct RegistrationSession {
  std::string device_code;
  std::string base_url;
  std::shared_ptr<const HttpClient> client;
  uint64_t poll_interval = 5;  // seconds
};

class FeishuHandle {
 public:
  explicit FeishuHandle(const Clock& clock);

  FeishuStatus status_snapshot() const;
  // Sets the status (updatedAt now) and emits "feishu-state" with it to every
  // page. Takes the status lock only for the change.
  void set_status_reasoned(framework::App& app, FeishuState state, std::optional<std::string> error,
                           std::optional<std::string> reason);
  // The same, but only while the generation is still `generation` (checked
  // under the status lock, so a stop that already ran always wins). False
  // when the generation has moved on and nothing changed.
  bool set_status_if_current(framework::App& app, uint64_t generation, FeishuState state,
                             std::optional<std::string> error, std::optional<std::string> reason);
  // Moves the generation on and ends the long connections of the earlier
  // ones (EndConnection with false).
  uint64_t next_generation();
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // How to end one long connection: with false when its generation has
  // moved on (it closes as on any end, without blocking the caller), with
  // true at the program's end (it is dropped and its thread joined before
  // the call returns).
  using EndConnection = std::function<void(bool program_ending)>;
  // Registers a long connection of `generation` about to be opened, with how
  // to end it; none when it must not open (its generation has moved on, or
  // the program is ending). Registered until remove_connection(id).
  std::optional<uint64_t> add_connection(uint64_t generation, EndConnection end);
  void remove_connection(uint64_t id);
  // The program's end: the generation moves on (every connection loop,
  // retry and wait for the secret store stops), no connection opens any
  // more, and every registered one is ended (EndConnection with true) on the
  // calling thread, which must not be a connection's own.
  void close_connections();

  // The cached token while it is valid at `now`.
  std::optional<std::string> cached_token(std::chrono::steady_clock::time_point now) const;
  void store_token(CachedToken token);
  void clear_token_cache();

  // A copy of the registration in progress, if any.
  std::optional<RegistrationSession> registration() const;
  // Runs `change` on the registration slot under its lock (never across a
  // request: `change` only copies, replaces or empties).
  void update_registration(const std::function<void(std::optional<RegistrationSession>&)>& change);

 private:
  const Clock& clock_;
  mutable std::mutex status_mu_;  // guards status_
  FeishuStatus status_;
  std::atomic<uint64_t> generation_{0};
  struct Connection {
    uint64_t generation = 0;
    EndConnection end;
    bool ended = false;  // ended as stale already
  };
  std::mutex connections_mu_;  // guards the three below
  std::map<uint64_t, Connection> connections_;
  uint64_t last_connection_ = 0;
  bool closed_ = false;
  mutable std::mutex token_mu_;  // guards token_
  std::optional<CachedToken> token_;
  mutable std::mutex registration_mu_;  // guards registration_
  std::optional<RegistrationSession> registration_;
};

}  // namespace kavro::feishu
