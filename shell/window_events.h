// shell/window_events.h
// The exit policy: what the program does when its windows are closed,
// focused, minimised or destroyed, and when it is asked to quit.
//   - closing `main` hides it (minimises it when no tray host shows the tray
//     icon to bring it back, as the desktop answers when asked at the close)
//     and never quits; the answer is awaited on the main loop, not in the
//     handler;
//   - an exit request with a code (an explicit quit) always proceeds;
//   - an exit request without a code (the last window is gone) is refused
//     while a live session runs, and the recording island is shown instead;
//   - the recording island stands in for `main` while `main` is out of sight.
// Both handlers run on the main thread and keep nothing between events but
// the counts of main_window_turns() (shell/main_window.h), by which a close
// whose answer comes late knows whether it still stands.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/log.h"
#include "framework/app.h"

namespace kavro::shell {

using logging::LogLevel;

// What the handlers call outside themselves; every empty member has a default.
struct ExitPolicyDeps {
  // Whether a live session runs; default: never.
  std::function<bool()> has_active_session;
  // Default: set_recording_island_visible() of main_window.h.
  std::function<void(framework::App&, bool)> set_recording_island_visible;
  // Closes the agent connections a destroyed window owned; called on the
  // asynchronous runtime. Default: nothing to close.
  std::function<void(const std::string& label)> close_owner;
  // Runs the focus-lost check later. Empty (the default): kFocusCheckDelay
  // later on the App's main loop.
  std::function<void(std::function<void()>)> after_focus_delay;
  // One log record with the target kavro_desk. Default: the program's logger.
  std::function<void(LogLevel, const std::string&)> log;
};

// How long after `main` loses focus the island checks whether it was minimised.
inline constexpr std::chrono::milliseconds kFocusCheckDelay{200};

// Fills every empty member with its default (after_focus_delay stays empty:
// its default needs the App).
ExitPolicyDeps with_defaults(ExitPolicyDeps deps);

// The window-event handler (close requested, focus gained and lost, destroyed).
void handle_window_event(framework::App& app, framework::Window& window,
                         framework::WindowEvent& event, const ExitPolicyDeps& deps);

// The run-event handler (exit requested, exit, reopen).
void handle_run_event(framework::App& app, framework::RunEvent& event, const ExitPolicyDeps& deps);

}  // namespace kavro::shell
