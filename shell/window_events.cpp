// shell/window_events.cpp
#include "shell/window_events.h"

#include <chrono>

#include "shell/main_window.h"
#include "shell/tray.h"

namespace kavro::shell {

ExitPolicyDeps with_defaults(ExitPolicyDeps deps) {
  if (!deps.has_active_session) deps.has_active_session = [] { return false; };
  if (!deps.set_recording_island_visible)
    deps.set_recording_island_visible = set_recording_island_visible;
  if (!deps.close_owner) deps.close_owner = [](const std::string&) {};
  if (!deps.log) {
    deps.log = [](LogLevel level, const std::string& text) {
      logging::log(level, logging::kRootTarget, text);
    };
  }
  return deps;
}

void handle_window_event(framework::App& app, framework::Window& window,
                         framework::WindowEvent& event, const ExitPolicyDeps& deps) {
  const std::string label = window.label();
  const bool is_main = label == kMainWindowLabel;
  switch (event.kind()) {
    case framework::WindowEventKind::kCloseRequested: {
      if (!is_main) return;  // the framework closes the window
      event.prevent_close();
      // Only the tray brings a hidden window back; without one that a tray
      // host shows the window stays in the task list, minimised. Whether a
      // host shows it is asked of the desktop's watcher now, not taken from
      // what it last said: a tray bar that ends while a separate watcher
      // (Debian's status-notifier-watcher) stays is never announced, and the
      // window hidden then had no way back. A watcher that does not answer
      // within the tray's limit (3 s) counts as not showing the icon, for it
      // cannot be known to be there.
      framework::TrayIcon* tray = app.tray(kTrayId);
      if (tray == nullptr) {
        (void)window.minimize();
        if (deps.has_active_session()) deps.set_recording_island_visible(app, true);
        return;
      }
      // The answer comes later on the main loop, which goes on meanwhile. It
      // is dropped when a later close asked again, and when `main` was asked
      // back since: taken then, it would undo what the later close's answer
      // decided, or hide or minimise the window the user had just brought
      // back. It runs on the main loop, which the App owns: it cannot
      // outlive the App.
      MainWindowTurns* turns = main_window_turns(app);
      const uint64_t close = turns != nullptr ? ++turns->closes : 0;
      const uint64_t shows = turns != nullptr ? turns->shows.load() : 0;
      tray->ask_showing([&app, deps, turns, close, shows](Status shown) {
        if (turns != nullptr && (turns->closes.load() != close || turns->shows.load() != shows)) {
          return;
        }
        framework::Window* main = app.window(kMainWindowLabel);
        if (main == nullptr) return;
        (void)(shown.ok() ? main->hide() : main->minimize());
        if (deps.has_active_session()) deps.set_recording_island_visible(app, true);
      });
      return;
    }
    case framework::WindowEventKind::kFocused:
      if (is_main) deps.set_recording_island_visible(app, false);
      return;
    case framework::WindowEventKind::kUnfocused: {
      if (!is_main) return;
      // The check runs on the main loop, which the App owns: it cannot
      // outlive the App it looks at.
      ExitPolicyDeps copy = deps;
      auto check = [&app, copy] {
        framework::Window* main = app.window(kMainWindowLabel);
        if (main == nullptr) return;
        Result<bool> minimized = main->is_minimized();
        if (!minimized.ok() || !*minimized) return;
        if (copy.has_active_session()) copy.set_recording_island_visible(app, true);
      };
      if (deps.after_focus_delay) {
        deps.after_focus_delay(std::move(check));
      } else {
        app.main_loop().post_after(kFocusCheckDelay, std::move(check));
      }
      return;
    }
    case framework::WindowEventKind::kDestroyed:
      app.async_runtime().post([close_owner = deps.close_owner, label] { close_owner(label); });
      deps.log(LogLevel::kWarn, "window destroyed: " + label);
      return;
  }
}

void handle_run_event(framework::App& app, framework::RunEvent& event, const ExitPolicyDeps& deps) {
  switch (event.kind()) {
    case framework::RunEventKind::kExitRequested: {
      const std::optional<int> code = event.code();
      deps.log(LogLevel::kInfo, "Exit requested (explicit code: " +
                                    (code ? std::to_string(*code) : std::string("none")) + ")");
      if (code) return;
      if (deps.has_active_session()) {
        deps.log(
            LogLevel::kError,
            "Blocking app exit: all windows were destroyed while a recording session is active "
            "\xE2\x80\x94 keeping the capture alive (webview crash recovery)");
        event.prevent_exit();
        deps.set_recording_island_visible(app, true);
      }
      return;
    }
    case framework::RunEventKind::kExit:
      deps.log(LogLevel::kInfo, "App exiting");
      return;
    case framework::RunEventKind::kReopen:
      show_main_window(app);
      return;
  }
}

}  // namespace kavro::shell
