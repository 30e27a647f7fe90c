// shell/commands_notes.h
// Plugs the note bodies (notes/) into the command table: list, save,
// delete, the audio and image addresses, the four image stagings, the
// four voice-clip commands and the transcription of a clip. File moves,
// child waits, the engine and the permission query run on the blocking pool. Called once at start-up; `services` and
// `platform` outlive the table.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/services.h"

namespace kavro::shell {

Status install_note_bodies(CommandTable& table, Services& services,
                           const DispatcherServices& platform);

}  // namespace kavro::shell
