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

}  // namespace kavro::feishu
