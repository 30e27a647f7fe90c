// shell/commands_models.h
// Plugs the speech-model commands (engine configuration, hotword packages,
// model status, deletion and download) into the command table. The bodies
// live in models/; this file only hands them the application's folders,
// events, busy flag and network region. Called once at start-up.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/status.h"
#include "framework/app.h"
#include "shell/app_state.h"
#include "shell/command_table.h"

namespace kavro::shell {

// `clock` outlives the table.
Status install_model_bodies(CommandTable& table, const Clock& clock);

// Removes the partial files that killed model downloads left behind (at
// start-up, when no download runs).
void remove_stale_model_downloads(AppState& state, const AppPaths& paths);

// Installs the offline runtime for the audio editor (events carry "editor"
// and "ffmpeg"); blocks, so call it on the blocking pool.
std::function<Status()> editor_runtime_installer(framework::App& app, const Clock& clock);

}  // namespace kavro::shell
