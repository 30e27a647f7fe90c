// shell/window_material.h
// The native translucent material behind a window's page. Linux desktops give
// an application no such material, so every installation reports "none": the
// outcome of the main window's installation is kept once per process in a
// set-once cell (one of the program's services), sent to every
// page once as the event `kavro://window-effects`, and answered by the command
// `window_effects_mode`. The page then draws opaque backgrounds.
//
// Threading: installation runs on the main thread (handed there when called
// elsewhere); the cell may be read from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/status.h"
#include "framework/app.h"

namespace kavro::shell {

inline constexpr char kWindowEffectsEvent[] = "kavro://window-effects";

enum class WindowEffects { kVibrancy, kNone };

// "vibrancy" or "none".
const char* window_effects_text(WindowEffects effects);

// Holds one WindowEffects once set; the first value stored wins.
class WindowEffectsCell {
 public:
  // False (and nothing changes) when a value is already set.
  bool set(WindowEffects effects);
  std::optional<WindowEffects> get() const;

 private:
  std::atomic<int> value_{-1};  // -1 while empty
};

// Main thread: puts the material behind the window's page and says whether
// it is in place. On Linux there is none: answers kNone, without a word.
WindowEffects install_native_material(framework::App& app, framework::Window& window);

// The main window's material: the outcome goes to the cell and, when this
// call set the cell, to every page as `kavro://window-effects`, and to the log
// once per process when there is none: the info line "Window vibrancy
// unavailable: ..." (target kavro_desk::window_effects). Runs at once on the
// main thread, else is posted there.
Status apply_window_effects(framework::App& app, WindowEffectsCell& cell, framework::Window& main);

// The recording island's material (its corner radius in points); sets no cell
// and sends no event.
Status apply_island_effects(framework::App& app, framework::Window& island, double corner_radius);

// The setup hook's step: the main window's material; nothing (success) when
// there is no main window.
Status apply_main_window_effects(framework::App& app, WindowEffectsCell& cell);

// `window_effects_mode`: "vibrancy" when the cell holds it, else "none".
std::string window_effects_mode(const WindowEffectsCell& cell);

}  // namespace kavro::shell
