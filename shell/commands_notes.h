// shell/commands_notes.h
// Plugs the note bodies (notes/) into the command table: list, save,
// delete, the audio and image addresses, the four image stagings, the
// four voice-clip commands and the transcription of a clip. File moves,
// child waits, the engine and the permission query run on the blocking pool.
// Called once, when the App exists; `services` and `platform` outlive the
// table.
#pragma once

#include <memory>

#include "base/status.h"
#include "framework/app.h"
#include "notes/voice_capture.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/services.h"

namespace kavro::shell {

// The voice clips' services over `app`.
std::shared_ptr<notes::VoiceServices> make_voice_services(framework::App& app, Services& services,
                                                          const DispatcherServices& platform);

Status install_note_bodies(CommandTable& table, Services& services,
                           std::shared_ptr<notes::VoiceServices> voice);

}  // namespace kavro::shell
