// shell/main_window.cpp
#include "shell/main_window.h"

#include <memory>

namespace kavro::shell {

void set_recording_island_visible(framework::App& app, bool visible) {
  framework::Window* island = app.window(kRecordingIslandLabel);
  if (island == nullptr) return;
  (void)(visible ? island->show() : island->hide());
}

MainWindowTurns* main_window_turns(framework::App& app) {
  if (MainWindowTurns* turns = app.state<MainWindowTurns>()) return turns;
  // Of two first uses at once, the one registered first is kept.
  (void)app.manage(std::make_shared<MainWindowTurns>());
  return app.state<MainWindowTurns>();
}

void show_main_window(framework::App& app) {
  if (MainWindowTurns* turns = main_window_turns(app)) ++turns->shows;
  (void)app.show_app();
  if (framework::Window* main = app.window(kMainWindowLabel)) {
    Result<bool> minimized = main->is_minimized();
    if (minimized.ok() && *minimized) (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
  set_recording_island_visible(app, false);
}

Result<Json> live_translation_show_main(framework::App& app) {
  show_main_window(app);
  return Json(nullptr);
}

Result<Json> set_compact_window_mode(framework::App& app, bool active) {
  framework::Window* main = app.window(kMainWindowLabel);
  if (main == nullptr) return Json(nullptr);
  const framework::WindowSize min =
      active ? framework::WindowSize{560, 400} : framework::WindowSize{960, 600};
  const framework::WindowSize size =
      active ? framework::WindowSize{690, 450} : framework::WindowSize{960, 600};
  (void)main->set_min_size(min);
  (void)main->set_size(size);
  (void)main->center();
  return Json(nullptr);
}

}  // namespace kavro::shell
