// shell/window_material.cpp
#include "shell/window_material.h"

#include <memory>

#include "base/log.h"
#include "shell/main_window.h"

namespace kavro::shell {
namespace {

constexpr char kTarget[] = "kavro_desk::window_effects";

// Runs `work` on the main thread: at once when already there.
template <typename F>
void on_main_thread(framework::App& app, F&& work) {
  if (app.on_main_thread()) {
    work();
  } else {
    app.main_loop().post(std::forward<F>(work));
  }
}

}  // namespace

const char* window_effects_text(WindowEffects effects) {
  return effects == WindowEffects::kVibrancy ? "vibrancy" : "none";
}

bool WindowEffectsCell::set(WindowEffects effects) {
  int empty = -1;
  return value_.compare_exchange_strong(empty, static_cast<int>(effects));
}

std::optional<WindowEffects> WindowEffectsCell::get() const {
  const int v = value_.load();
  if (v < 0) return std::nullopt;
  return static_cast<WindowEffects>(v);
}

WindowEffects install_native_material(framework::App& app, framework::Window& window) {
  if (!app.on_main_thread()) return WindowEffects::kNone;
  if (app.window(window.label()) != &window) return WindowEffects::kNone;  // destroyed
  return WindowEffects::kNone;  // the Linux desktop offers no such material
}

Status apply_window_effects(framework::App& app, WindowEffectsCell& cell, framework::Window& main) {
  on_main_thread(app, [&app, &cell, &main] {
    const WindowEffects result = install_native_material(app, main);
    // Once per process: a later installation neither changes the outcome nor
    // tells the pages again.
    if (!cell.set(result)) return;
    // Info, not a warning: the Linux desktop never offers such a material,
    // so its absence is the normal state of every start, not a failure.
    if (result == WindowEffects::kNone) {
      logging::log_info(kTarget,
                        "Window vibrancy unavailable: the Linux desktop offers no native window "
                        "material");
    }
    app.emit(kWindowEffectsEvent, window_effects_text(result));
  });
  return Status::Ok();
}

Status apply_island_effects(framework::App& app, framework::Window& island, double corner_radius) {
  (void)corner_radius;  // no material to round on Linux
  on_main_thread(app, [&app, &island] { (void)install_native_material(app, island); });
  return Status::Ok();
}

Status apply_main_window_effects(framework::App& app, WindowEffectsCell& cell) {
  framework::Window* main = app.window(kMainWindowLabel);
  if (main == nullptr) return Status::Ok();
  return apply_window_effects(app, cell, *main);
}

std::string window_effects_mode(const WindowEffectsCell& cell) {
  const std::optional<WindowEffects> held = cell.get();
  return held == WindowEffects::kVibrancy ? "vibrancy" : "none";
}

}  // namespace kavro::shell
