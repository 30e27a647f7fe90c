// shell/commands_transcription.h
// Plugs the eight local-transcription command bodies into the command table:
// the three job commands (their jobs run on the transcription service's own
// threads) and the record queries, removal and media URLs. Called once at
// start-up; `services` outlives the table.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

Status install_transcription_bodies(CommandTable& table, Services& services);

}  // namespace kavro::shell
