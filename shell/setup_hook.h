// shell/setup_hook.h
// The start-up steps that prepare the program once, on the main thread, after
// the application is built: logging and the panic hook, the start-up repairs
// (old log files, the note image staging folder), then the other subsystems.
// Each step is independent: a failure is reported (standard error before the
// logger exists, an error record after) and the next step runs.
//
//   SetupServices services;
//   services.setup_tray = [&] { return tray.setup(); };
//   run_setup_hook(AppPaths::from_environment(), clock, services);
#pragma once

#include <functional>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/status.h"

namespace kavro::shell {

// The subsystems that the hook starts, each as an optional entry point. An
// absent entry means the subsystem is not part of this build: the hook logs
// that step's failure text with the error kNotAvailableInThisBuild instead of
// pretending that it ran. Entries are called on the hook's thread, in order.
struct SetupServices {
  std::function<void()> bootstrap_desktop_mcp;            // starts the agent endpoint if enabled
  std::function<void()> register_recording_card_manager;  // registers the app state object
  std::function<Status()> migrate_electron_data;          // one-time import of older data
  std::function<Status()> migrate_content_on_launch;      // user content into the vault folder
  std::function<Status()> fail_interrupted_records;       // transcription jobs left running
  std::function<Status()> setup_tray;
  std::function<void()> spawn_reconnect_watcher;  // recording card
  std::function<void()> spawn_meeting_detector;
  std::function<void()> spawn_feishu;                 // decides and logs by itself
  std::function<Status()> apply_main_window_effects;  // ok (nothing done) without a main window
};

inline constexpr char kNotAvailableInThisBuild[] = "not available in this build";

// Runs every step in order and always returns (the hook never fails).
// `clock` dates the log files and must outlive the process's logger.
void run_setup_hook(const AppPaths& paths, const Clock& clock, const SetupServices& services);

}  // namespace kavro::shell
