// live/live_services.h
// Everything the live-session code uses outside itself, handed in once by
// the program's composition root: the application (events, folders), the
// clock, where delayed and blocking work runs, the permission query, the
// microphone request, the desktop opener, the recording island and the save
// of a finished session. Tests fill it with fakes. Shared by reference; its
// members are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "base/task_runner.h"
#include "framework/app.h"
#include "live/live_manager.h"
#include "live/permissions.h"
#include "live/providers/connection_task.h"

namespace kavro::live {

// The timings of a session; the defaults are the product's.
struct LiveTimings {
  std::chrono::milliseconds capture_start_deadline{20000};
  std::chrono::milliseconds capture_start_poll{500};
  std::chrono::milliseconds silence_tick{5000};
  std::chrono::seconds silence_limit{60};
  std::chrono::milliseconds pause_settle{3100};
  std::chrono::milliseconds child_exit_deadline{8000};
  std::chrono::milliseconds final_results_wait{1500};
};

struct LiveServices {
  framework::App& app;
  LiveTranslationManager& manager;
  const Clock& clock;
  // Watchdog ticks and finalising's waits (the asynchronous runtime).
  TaskRunner& timers;
  // Child waits and saving (the blocking pool).
  TaskRunner& blocking;
  PermissionService& permissions;
  // How long a start waits for its permission steps (the audio server, the
  // capture program's queries) before it answers that they did not come;
  // the permission command's own limit.
  std::chrono::milliseconds permission_limit{10000};
  // The microphone request: 0 not determined, 1 restricted, 2 denied, 3 authorised.
  std::function<int()> request_microphone_access;
  // Opens the desktop's settings for a permission kind; fails, in words, when
  // nothing opened.
  std::function<Status(std::string_view kind)> open_settings;
  // Whether the main window is visible; shows or hides the recording island.
  std::function<bool()> main_window_visible;
  std::function<void(bool)> set_recording_island_visible;
  // Creates the recording island, hidden, when it does not exist yet.
  std::function<void()> ensure_recording_island_window;
  // Saves a stopped session: the "completed" payload's `session`, or why not.
  std::function<Result<OrderedJson>(const LiveSession&)> persist_session;
  LiveTimings timings;
  ConnectionTimings connection_timings;
};

// What the connection tasks use of the services.
inline ConnectionDeps connection_deps(LiveServices& services) {
  return ConnectionDeps{services.app,
                        services.clock,
                        services.timers,
                        services.manager.threads(),
                        services.connection_timings,
                        &services.manager.connection_tasks()};
}

// The save until saving arrives: "saving is not available in this build".
Result<OrderedJson> persist_session_unavailable(const LiveSession& session);

}  // namespace kavro::live
