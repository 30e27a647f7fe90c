// feishu/bot_control.h
// The bot operations that exist before the bot itself: its status and
// stopping it, and the channel facade's stop. Each takes the handle's status
// lock only for its copy or change; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "feishu/feishu_state.h"
#include "framework/app.h"

namespace kavro::feishu {

// A copy of the bot's status; never fails.
FeishuStatus feishu_state(const FeishuHandle& handle);

// Stops the bot: a new generation ends the running connection loop at its
// next check, and the status becomes "disabled" with no error, the given
// reason and updatedAt now ("feishu-state" is emitted with it).
void stop_bot_reasoned(framework::App& app, FeishuHandle& handle,
                       std::optional<std::string> reason);

// Stops the bot of `channel` and answers its status as JSON. Only "feishu"
// exists ("Unknown bot channel: <channel>" otherwise, and nothing changes);
// the reason is kept only when it is exactly "logged_out".
Result<OrderedJson> bot_stop(framework::App& app, FeishuHandle& handle, const std::string& channel,
                             const std::optional<std::string>& reason);

}  // namespace kavro::feishu
