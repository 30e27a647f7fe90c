// shell/commands_live_surfaces.h
// Plugs the live session's desktop surfaces into the command table and the
// start-up: the recording island and subtitles commands (live/recording_island.h)
// and the meeting detector's commands and thread (live/meeting_detector.h).
// The bodies run on the main loop; the detector thread is one of the App's
// state objects, so it stops before the App goes.
#pragma once

#include "base/status.h"
#include "framework/app.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

// live_translation_expand_island, _hide_island, _hide_main, _show_subtitles,
// meeting_detector_get_state and meeting_detector_set_config.
Status install_live_surface_bodies(CommandTable& table, Services& services);

// The setup hook's entry: starts the meeting detector over the session's
// audio server (the client library's default server).
void spawn_meeting_detector(framework::App& app, Services& services);

}  // namespace kavro::shell
