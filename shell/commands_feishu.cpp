// shell/commands_feishu.cpp
#include "shell/commands_feishu.h"

namespace kavro::feishu {

shell::FeishuStatus feishu_state(const shell::FeishuHandle& handle) {
  return handle.status_snapshot();
}

void stop_bot_reasoned(framework::App& app, shell::FeishuHandle& handle,
                       std::optional<std::string> reason) {
  handle.next_generation();
  // The tenant-token cache, cleared here too, arrives with the bot's REST client.
  handle.set_status_reasoned(app, shell::FeishuState::kDisabled, std::nullopt, std::move(reason));
}

}  // namespace kavro::feishu

namespace kavro::bots {

Result<OrderedJson> bot_stop(framework::App& app, shell::FeishuHandle& handle, const std::string& channel,
                      const std::optional<std::string>& reason) {
  if (channel != "feishu") return InvalidArgument("Unknown bot channel: " + channel);
  std::optional<std::string> kept;
  if (reason && *reason == "logged_out") kept = *reason;
  feishu::stop_bot_reasoned(app, handle, std::move(kept));
  return feishu::feishu_state(handle).to_json();
}

}  // namespace kavro::bots
