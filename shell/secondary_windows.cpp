// shell/secondary_windows.cpp
#include "shell/secondary_windows.h"

#include <cmath>

#include "base/log.h"
#include "shell/main_window.h"

namespace kavro::shell {
namespace {

using logging::kRootTarget;
using logging::log_error;
using logging::log_info;

constexpr char kDefaultTitle[] = "Kavro";

struct SecondaryWindow {
  const char* label;
  const char* page;
  int width;
  int height;
};

constexpr SecondaryWindow kAbout{kAboutWindowLabel, "index.html?window=about", 320, 460};
constexpr SecondaryWindow kFeedback{kFeedbackWindowLabel, "index.html?window=feedback", 440, 760};

void reveal(framework::Window& window) {
  (void)window.show();
  (void)window.set_focus();
}

framework::WindowConfig config_for(const SecondaryWindow& w,
                                   const std::optional<std::string>& title) {
  framework::WindowConfig config;
  config.label = w.label;
  config.page = w.page;
  config.title = title.value_or(kDefaultTitle);
  config.width = w.width;
  config.height = w.height;
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.visible = false;  // shown once placed
  config.decorated = true;
  return config;
}

}  // namespace

void center_window_over_main(framework::App& app, framework::Window& window, double width,
                             double height) {
  (void)window.center();
  framework::Window* main = app.window(kMainWindowLabel);
  if (main == nullptr) return;
  Result<framework::WindowPosition> position = main->outer_position();
  Result<framework::WindowSize> size = main->outer_size();
  if (!position.ok() || !size.ok()) return;
  Result<double> scale = main->scale_factor();
  if (!scale.ok() || !(*scale > 0)) return;
  const double x = (position->x + size->width * 0.5) / *scale - width * 0.5;
  const double y = (position->y + size->height * 0.5) / *scale - height * 0.5;
  Result<framework::WindowRect> area = main->work_area();
  if (!area.ok()) area = window.work_area();
  const framework::WindowPosition placed =
      area.ok() ? place_over_main(x, y, width, height, *area)
                : framework::WindowPosition{static_cast<int>(std::lround(x)),
                                            static_cast<int>(std::lround(y))};
  (void)window.set_position(placed.x, placed.y);
}

framework::WindowPosition place_over_main(double x, double y, double width, double height,
                                          const framework::WindowRect& area) {
  // A window that fits the work area goes where it was asked to, also partly
  // off the screen when the main window is. One larger than the work area
  // (the feedback window, 760 points tall, on a low screen) cannot be wholly
  // in sight wherever it goes, and placed as asked its title bar, the only
  // handle by which it is moved or closed (it can be neither resized nor
  // minimised), may land above the top of the screen, out of reach: no window
  // manager, or one that does not keep title bars on the screen, puts it
  // back. Along that axis (across, the same) a start before the area's start
  // moves to the area's start and no further, which brings the title bar
  // into reach; a start already inside the area stays as asked.
  const auto place = [](double at, double size, int start, int length) {
    const int asked = static_cast<int>(std::lround(at));
    return size > length && asked < start ? start : asked;
  };
  return {place(x, width, area.x, area.width), place(y, height, area.y, area.height)};
}

Status open_about_window(framework::App& app, const std::optional<std::string>& title) {
  log_info(kRootTarget, "[window:about] open requested");
  if (framework::Window* existing = app.window(kAbout.label)) {
    Status shown = existing->show();
    Status focused = shown.ok() ? existing->set_focus() : Status::Ok();
    const bool ok = shown.ok() && focused.ok();
    log_info(kRootTarget, std::string("[window:about] reusing existing window, reveal ok=") +
                              (ok ? "true" : "false"));
    if (ok) return Status::Ok();
    return Error("show about window: " + (shown.ok() ? focused : shown).message());
  }
  framework::WindowConfig config = config_for(kAbout, title);
  config.on_page_loaded = [](framework::Window& window) {
    log_info(kRootTarget, "[window:about] page load finished, revealing");
    reveal(window);
  };
  Result<framework::Window*> built = app.create_window(config);
  if (!built.ok()) {
    log_error(kRootTarget, "[window:about] build failed: " + built.error());
    return Error("failed to create about window: " + built.error());
  }
  log_info(kRootTarget, "[window:about] created, reveal armed on page load");
  center_window_over_main(app, **built, kAbout.width, kAbout.height);
  reveal(**built);
  return Status::Ok();
}

Status open_feedback_window(framework::App& app, const std::optional<std::string>& title) {
  if (framework::Window* existing = app.window(kFeedback.label)) {
    reveal(*existing);
    return Status::Ok();
  }
  framework::WindowConfig config = config_for(kFeedback, title);
  config.on_page_loaded = [](framework::Window& window) { reveal(window); };
  Result<framework::Window*> built = app.create_window(config);
  if (!built.ok()) return Error("failed to create feedback window: " + built.error());
  center_window_over_main(app, **built, kFeedback.width, kFeedback.height);
  reveal(**built);
  return Status::Ok();
}

}  // namespace kavro::shell
