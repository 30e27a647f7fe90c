// shell/commands_models.h
// Plugs the speech-model commands (engine configuration, hotword packages,
// model status, deletion and download) into the command table. The bodies
// live in models/; this file only hands them the application's folders,
// events, busy flag and network region. Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

Status install_model_bodies(CommandTable& table);

}  // namespace kavro::shell
