// feishu/bot_control.cpp
#include "feishu/bot_control.h"

namespace kavro::feishu {

FeishuStatus feishu_state(const FeishuHandle& handle) { return handle.status_snapshot(); }

void stop_bot_reasoned(framework::App& app, FeishuHandle& handle,
                       std::optional<std::string> reason) {
  // The generation moves first, so the running loop stops at its next check. Clearing the token
  // cache makes the next start fetch a fresh token.
  handle.next_generation();
  handle.clear_token_cache();
  handle.set_status_reasoned(app, FeishuState::kDisabled, std::nullopt, std::move(reason));
}

Result<OrderedJson> bot_stop(framework::App& app, FeishuHandle& handle, const std::string& channel,
                             const std::optional<std::string>& reason) {
  // An unknown channel returns before the handle is touched.
  if (channel != "feishu") return InvalidArgument("Unknown bot channel: " + channel);
  std::optional<std::string> kept;
  if (reason && *reason == "logged_out") kept = *reason;
  stop_bot_reasoned(app, handle, std::move(kept));
  // The answer is the status after the change, so it shows "disabled".
  return feishu_state(handle).to_json();
}

}  // namespace kavro::feishu
