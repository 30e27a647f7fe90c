// shell/commands_voiceprints.h
// Plugs the five voiceprint command bodies into the command table: creation
// (on the blocking pool: it waits for the voiceprint script), update, list,
// delete and the backend's status. Called once at start-up; `services`
// outlives the table.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

Status install_voiceprint_bodies(CommandTable& table, Services& services);

}  // namespace kavro::shell
