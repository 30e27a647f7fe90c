// shell/commands_feishu.h
// Plugs the Feishu bot's bodies into the command table: status, lifecycle,
// settings, the channel facade and the messaging commands, over the bot's
// environment in Services. Called once at start-up; `services` outlives the
// table.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

Status install_feishu_bodies(CommandTable& table, Services& services);

}  // namespace kavro::shell
