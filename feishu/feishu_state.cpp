// feishu/feishu_state.cpp
#include "feishu/feishu_state.h"

#include "base/time_format.h"

namespace kavro::feishu {
namespace {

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

OrderedJson FeishuStatus::to_json() const {
  return OrderedJson{{"state", state},
                     {"error", error ? OrderedJson(*error) : OrderedJson()},
                     {"reason", reason ? OrderedJson(*reason) : OrderedJson()},
                     {"updatedAt", updated_at}};
}

FeishuHandle::FeishuHandle(const Clock& clock) : clock_(clock) {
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
  app.emit("feishu-state", status_snapshot().to_json());
}

bool FeishuHandle::set_status_if_current(framework::App& app, uint64_t generation,
                                         FeishuState state, std::optional<std::string> error,
                                         std::optional<std::string> reason) {
  FeishuStatus snapshot;
  {
    std::lock_guard lock(status_mu_);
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

std::optional<std::string> FeishuHandle::cached_token(
    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(token_mu_);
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
  change(registration_);
}

}  // namespace kavro::feishu
