// live/recording_island.cpp
#include "live/recording_island.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

// The island starts hidden, unfocused and frameless at the collapsed height; reveal later places
// it and animates it open.
framework::WindowConfig island_config() {
  framework::WindowConfig config;
  config.label = kRecordingIslandLabel;
  config.page = std::string("index.html?window=") + kRecordingIslandLabel;
  config.title = "Kavro Recording Island";
  config.width = kIslandWidth;
  config.height = kIslandCollapsedHeight;
  config.visible = false;
  config.focused = false;
  // Resizable, so that the size requests of the animation are honoured below
  // the web view's natural size; without a frame the user has no handle.
  config.resizable = true;
  config.file_drop = false;
  config.decorated = false;
  config.minimizable = false;
  config.maximizable = false;
  return config;
}

// The subtitles window is framed and shown at once, centred, with a minimum size of 420 by 140.
framework::WindowConfig subtitles_config() {
  framework::WindowConfig config;
  config.label = kLiveSubtitlesLabel;
  config.page = std::string("index.html?window=") + kLiveSubtitlesLabel;
  config.title = "Kavro Live Subtitles";
  config.width = 720;
  config.height = 190;
  config.min_width = 420;
  config.min_height = 140;
  config.visible = true;
  config.focused = false;
  config.centered = true;  // away from the island at the top
  config.file_drop = false;
  config.decorated = true;
  config.maximizable = false;
  return config;
}

}  // namespace

// Expanding eases out as 1-(1-x)^5, so t=0.5 gives 0.96875. Collapsing eases in and out cubically:
// 4x³ below half (t=0.25 gives 0.0625), mirrored above, with both branches at 0.5 when t is 0.5.
// Clamping t means a late step returns exactly 1.
double island_eased_fraction(bool expanding, double t) {
  const double x = std::clamp(t, 0.0, 1.0);
  if (expanding) return 1.0 - std::pow(1.0 - x, 5);
  if (x < 0.5) return 4.0 * x * x * x;
  return 1.0 - std::pow(2.0 - 2.0 * x, 3) / 2.0;
}

framework::WindowPosition island_position(const framework::MonitorInfo& monitor) {
  // Monitor geometry is divided by the scale to get logical points, and a scale of zero or less
  // counts as 1. For example, a 2880-wide monitor at scale 2 is 1440 points wide, and the island
  // is centred in that width, kIslandTopGap below the top edge.
  const double s = monitor.scale > 0 ? monitor.scale : 1.0;
  const double x = monitor.geometry.x / s + (monitor.geometry.width / s - kIslandWidth) * 0.5;
  const double y = monitor.geometry.y / s + kIslandTopGap;
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

// An empty start_animation makes start_animation fall back to the island's own threads, which
// close() joins.
RecordingIslandServices real_island_services(
    const Clock& clock, std::function<Status(framework::App&, framework::Window&)> apply_material) {
  return RecordingIslandServices{
      .apply_material = std::move(apply_material),
      .clock = clock,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .start_animation = {},
  };
}

// A missing window or a failed visibility query counts as not visible; a failed minimized query
// counts as not minimized.
bool RecordingIsland::main_window_visible(framework::App& app) {
  framework::Window* main = app.window(kMainWindowLabel);
  if (main == nullptr) return false;
  Result<bool> visible = main->is_visible();
  if (!visible.ok() || !*visible) return false;
  Result<bool> minimized = main->is_minimized();
  return !(minimized.ok() && *minimized);
}

Result<framework::Window*> RecordingIsland::build_window(framework::App& app) {
  KAVRO_ASSIGN_OR_RETURN(framework::Window * island, app.create_window(island_config()));
  if (services_.apply_material) {
    Status material = services_.apply_material(app, *island);
    // A failed material effect is only logged, and the window is still used.
    if (!material.ok()) {
      logging::log_error(kLogTarget,
                         "Failed to apply recording island effects: " + material.message());
    }
  }
  return island;
}

void RecordingIsland::ensure_window(framework::App& app) {
  // A call from another thread reposts itself to the main loop, so windows are only created there;
  // this object and the app must outlive the posted task.
  if (!app.on_main_thread()) {
    app.main_loop().post([this, &app] { ensure_window(app); });
    return;
  }
  if (app.window(kRecordingIslandLabel) != nullptr) return;
  Result<framework::Window*> built = build_window(app);
  if (!built.ok()) {
    logging::log_error(kLogTarget,
                       "Failed to pre-create recording island window: " + built.error());
  }
}

void RecordingIsland::set_visible(framework::App& app, bool visible) {
  // The same main-thread rule as ensure_window. Hiding a window that does not exist does nothing,
  // and showing creates the window on demand.
  if (!app.on_main_thread()) {
    app.main_loop().post([this, &app, visible] { set_visible(app, visible); });
    return;
  }
  framework::Window* island = app.window(kRecordingIslandLabel);
  if (!visible) {
    if (island != nullptr) (void)island->hide();
    return;
  }
  if (island == nullptr) {
    Result<framework::Window*> built = build_window(app);
    if (!built.ok()) {
      logging::log_error(kLogTarget, "Failed to create recording island window: " + built.error());
      return;
    }
    island = *built;
  }
  reveal(app, *island);
}

void RecordingIsland::reveal(framework::App& app, framework::Window& island) {
  // Linux offers no tray rectangle: the island always sits at the top centre.
  if (Result<framework::MonitorInfo> monitor = app.primary_monitor(); monitor.ok()) {
    const framework::WindowPosition at = island_position(*monitor);
    (void)island.set_position(at.x, at.y);
  }
  // The framework reports the inner size in logical points already.
  Result<framework::WindowSize> inner = island.inner_size();
  // Without a size the window is shown without animation.
  if (!inner.ok()) {
    (void)island.show();
    return;
  }
  // The generation is bumped and the window shrunk to the strip height under one lock, so a step
  // of an older animation cannot land after the shrink.
  uint64_t g = 0;
  {
    std::lock_guard lock(step_mu_);
    g = ++generation_;
    (void)island.set_size({inner->width, kIslandStripHeight});
  }
  (void)island.show();
  // The island grows from the strip height to at least the collapsed height.
  start_animation(island, true, g, std::max(inner->height, kIslandCollapsedHeight));
}

void RecordingIsland::expand(framework::App& app, bool expand) {
  framework::Window* island = app.window(kRecordingIslandLabel);
  if (island == nullptr) return;
  uint64_t g = 0;
  {
    std::lock_guard lock(step_mu_);
    // A new generation makes any running animation stop at its next step.
    g = ++generation_;
  }
  start_animation(*island, expand, g, expand ? kIslandExpandedHeight : kIslandCollapsedHeight);
}

void RecordingIsland::hide_main(framework::App& app, bool session_active) {
  if (framework::Window* main = app.window(kMainWindowLabel)) (void)main->hide();
  // The island appears only while a session is active.
  if (session_active) set_visible(app, true);
}

void RecordingIsland::start_animation(framework::Window& island, bool expanding,
                                      uint64_t generation, double target) {
  // The animation keeps a raw pointer, so the window must outlive it; close() waits for the
  // island's own threads.
  framework::Window* window = &island;
  auto run = [this, window, expanding, generation, target] {
    animate_height(*window, expanding, generation, target);
  };
  if (services_.start_animation) {
    services_.start_animation(std::move(run));
  } else {
    animations_.spawn("island-anim", std::move(run));
  }
}

void RecordingIsland::close() {
  {
    std::lock_guard lock(step_mu_);
    // The generation is raised under the step lock, so every running animation returns at its next
    // check. join_all waits only for threads spawned here, not for those handed to
    // services_.start_animation.
    generation_.fetch_add(1);
  }
  animations_.join_all();
}

void RecordingIsland::animate_height(framework::Window& island, bool expanding, uint64_t generation,
                                     double target) {
  Result<framework::WindowSize> inner = island.inner_size();
  if (!inner.ok()) return;
  const double h0 = inner->height;
  const int width = inner->width;
  const double d = target - h0;
  // A difference under half a pixel would round to the same height, so nothing is animated.
  if (std::abs(d) < 0.5) return;
  const double duration_ms =
      static_cast<double>((expanding ? kIslandExpandDuration : kIslandCollapseDuration).count());
  const auto start = services_.clock.steady_now();
  // Each step takes the eased fraction of the time elapsed on services_.clock. For example, from
  // 28 towards 100 halfway through an expansion gives 28 + 72 × 0.96875 ≈ 97.75, rounded to 98.
  for (;;) {
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(services_.clock.steady_now() - start).count();
    const double t = elapsed_ms / duration_ms;
    const double e = island_eased_fraction(expanding, t);
    {
      // A newer animation may have begun while this one computed its step:
      // then this step must not land after the newer one's.
      std::lock_guard lock(step_mu_);
      if (generation_.load() != generation) return;
      (void)island.set_size({width, static_cast<int>(std::lround(h0 + d * e))});
    }
    // At t of 1 or more the fraction is 1, so the last step sets exactly the target height.
    if (t >= 1.0) return;
    services_.sleep(kIslandStep);
  }
}

Status live_translation_show_subtitles(framework::App& app, bool show) {
  // An existing subtitles window is shown or hidden. Hiding when none exists succeeds without
  // creating one.
  if (framework::Window* subtitles = app.window(kLiveSubtitlesLabel)) {
    return show ? subtitles->show() : subtitles->hide();
  }
  if (!show) return Status::Ok();
  return app.create_window(subtitles_config()).status();
}

}  // namespace kavro::live
