// shell/main_window.h
// Main window control: bringing the main window back from wherever it is, and
// switching it between compact mode (690 x 450, minimum 560 x 400) and normal
// mode (960 x 600, minimum 960 x 600). No state of its own but the counts of
// main_window_turns(); every failing window operation is ignored. Any thread
// (the window operations carry their work to the main loop).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"

namespace kavro::shell {

inline constexpr char kMainWindowLabel[] = "main";
inline constexpr char kRecordingIslandLabel[] = "recording-island";

// Hides the recording island when it exists (showing only shows an existing
// one). The program's wiring uses the island service instead
// (Services::recording_island, live/recording_island.h), which also creates,
// places and grows it; this is the exit policy's default for tests.
void set_recording_island_visible(framework::App& app, bool visible);

// Shows the application, then unminimises (when minimised), shows and focuses
// `main` when it exists; always hides the recording island. Counts itself in
// main_window_turns().
void show_main_window(framework::App& app);

// What asked `main` to go or to come back, counted for one App, so that a
// close of `main` whose outcome waits for the desktop's answer
// (shell/window_events.h) still knows, once it comes, whether it stands:
// with no record, an answer that came after the user brought `main` back hid
// or minimised it again, and an older close's answer undid a newer one's.
// Any thread.
struct MainWindowTurns {
  std::atomic<uint64_t> closes{0};  // close requests of `main`
  std::atomic<uint64_t> shows{0};   // show_main_window() calls
};
// The App's record, made on first use; null for an App that keeps no state.
MainWindowTurns* main_window_turns(framework::App& app);

// Command bodies (decoded arguments in, JSON out).
// `live_translation_show_main`: show_main_window(), answers null.
Result<Json> live_translation_show_main(framework::App& app);
// `set_compact_window_mode`: minimum first, then size, then centre; answers
// null, also when `main` does not exist.
Result<Json> set_compact_window_mode(framework::App& app, bool active);

}  // namespace kavro::shell
