// shell/commands_feishu.h
// Plugs the Feishu bot's bodies that exist in this build into the command
// table: bot_stop and feishu_state, over the bot's handle. Called once at
// start-up; `handle` outlives the table.
#pragma once

#include "base/status.h"
#include "feishu/feishu_state.h"
#include "shell/command_table.h"

namespace kavro::shell {

Status install_feishu_bodies(CommandTable& table, feishu::FeishuHandle& handle);

}  // namespace kavro::shell
