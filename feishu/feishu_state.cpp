// feishu/feishu_state.cpp
#include "feishu/feishu_state.h"

#include <vector>

#include "base/time_format.h"

namespace kavro::feishu {
namespace {

// Maps each state to its status string; a value outside the enum falls back to "disabled".
const char* state_text(FeishuState state) {
  switch (state) {
    case FeishuState::kDisabled:
      return "disabled";
    case FeishuState::kConnecting:
      return "connecting";
    case FeishuState::kOnline:
      return "online";
    case FeishuState::kReconnecting:
      return "reconnecting";
    case FeishuState::kError:
      return "error";
  }
  return "disabled";
}

}  // namespace

// Absent error and reason become JSON null rather than being left out.
OrderedJson FeishuStatus::to_json() const {
  return OrderedJson{{"state", state},
                     {"error", error ? OrderedJson(*error) : OrderedJson()},
                     {"reason", reason ? OrderedJson(*reason) : OrderedJson()},
                     {"updatedAt", updated_at}};
}

FeishuHandle::FeishuHandle(const Clock& clock) : clock_(clock) {
  // The first updated_at is the construction time, so a snapshot is never undated.
  status_.updated_at = rfc3339_utc_millis(clock_.wall_now());
}

FeishuStatus FeishuHandle::status_snapshot() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void FeishuHandle::set_status_reasoned(framework::App& app, FeishuState state,
                                       std::optional<std::string> error,
                                       std::optional<std::string> reason) {
  {
    std::lock_guard lock(status_mu_);
    status_.state = state_text(state);
    status_.error = std::move(error);
    status_.reason = std::move(reason);
    status_.updated_at = rfc3339_utc_millis(clock_.wall_now());
  }
  // The event is sent after the lock is released and from a fresh snapshot, so it may carry a
  // later change made by another thread.
  app.emit("feishu-state", status_snapshot().to_json());
}

bool FeishuHandle::set_status_if_current(framework::App& app, uint64_t generation,
                                         FeishuState state, std::optional<std::string> error,
                                         std::optional<std::string> reason) {
  // The copy taken under the lock makes the emitted payload exactly what this call wrote.
  FeishuStatus snapshot;
  {
    std::lock_guard lock(status_mu_);
    // The check and the write share the status lock. A stop whose increment has already landed
    // makes this return false with nothing changed.
    if (generation_.load(std::memory_order_acquire) != generation) return false;
    status_.state = state_text(state);
    status_.error = std::move(error);
    status_.reason = std::move(reason);
    status_.updated_at = rfc3339_utc_millis(clock_.wall_now());
    snapshot = status_;
  }
  app.emit("feishu-state", snapshot.to_json());
  return true;
}

uint64_t FeishuHandle::next_generation() {
  // fetch_add returns the old value, so +1 gives the new one. For example, 3 becomes 4, and
  // connections of generation 3 or lower are ended.
  const uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // A connection of an earlier generation saw that it was stale only at its
  // next ping or frame, up to 300 s later: the connection of a stopped bot
  // stayed open, and its threads ran, until then (and at a quit before it,
  // past the program's end).
  std::vector<EndConnection> stale;
  {
    std::lock_guard lock(connections_mu_);
    for (auto& [id, connection] : connections_) {
      // A connection of the new generation or later is skipped. So is one already ended, so each
      // connection's end runs at most once as stale. Its entry stays in the map until
      // remove_connection.
      if (connection.generation >= generation || connection.ended) continue;
      connection.ended = true;
      stale.push_back(connection.end);
    }
  }
  // The end callbacks run outside the lock, so they may call remove_connection without
  // deadlocking.
  for (const EndConnection& end : stale) end(false);
  return generation;
}

std::optional<uint64_t> FeishuHandle::add_connection(uint64_t generation, EndConnection end) {
  std::lock_guard lock(connections_mu_);
  // The generation is compared under connections_mu_, and next_generation scans under the same
  // lock after incrementing. So a connection admitted with the old generation is always found by
  // that scan.
  if (closed_ || generation != generation_.load(std::memory_order_acquire)) return std::nullopt;
  // Ids start at 1 and only grow, so a removed id is never handed out again.
  const uint64_t id = ++last_connection_;
  connections_.emplace(id, Connection{generation, std::move(end)});
  return id;
}

void FeishuHandle::remove_connection(uint64_t id) {
  std::lock_guard lock(connections_mu_);
  connections_.erase(id);
}

void FeishuHandle::close_connections() {
  std::vector<EndConnection> open;
  {
    std::lock_guard lock(connections_mu_);
    // closed_ is set under the lock, so every later add_connection is refused.
    closed_ = true;
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // Every registered connection is ended here, including ones already ended as stale.
    for (const auto& [id, connection] : connections_) open.push_back(connection.end);
  }
  for (const EndConnection& end : open) end(true);
}

std::optional<std::string> FeishuHandle::cached_token(
    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(token_mu_);
  // The comparison is strict: the token is no longer returned once now reaches expires_at.
  if (token_ && token_->expires_at > now) return token_->token;
  return std::nullopt;
}

void FeishuHandle::store_token(CachedToken token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

void FeishuHandle::clear_token_cache() {
  std::lock_guard lock(token_mu_);
  token_.reset();
}

std::optional<RegistrationSession> FeishuHandle::registration() const {
  std::lock_guard lock(registration_mu_);
  return registration_;
}

void FeishuHandle::update_registration(
    const std::function<void(std::optional<RegistrationSession>&)>& change) {
  std::lock_guard lock(registration_mu_);
  // change runs while the lock is held. Calling registration() or update_registration from inside
  // it would deadlock on this non-recursive mutex.
  change(registration_);
}

}  // namespace kavro::feishu
