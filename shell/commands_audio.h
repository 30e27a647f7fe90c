// shell/commands_audio.h
// Plugs the audio editor's seven command bodies into the command table. The
// editing jobs block until ffmpeg ends, so they run on the blocking pool and
// answer from there. Called once at start-up; `editor` outlives the table.
#pragma once

#include "audio/audio_editor_jobs.h"
#include "base/clock.h"
#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

// `clock` stamps the offline runtime's download; it outlives the table.
Status install_audio_bodies(CommandTable& table, audio_editor::AudioEditor& editor,
                            const Clock& clock);

}  // namespace kavro::shell
