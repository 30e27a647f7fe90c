// shell/secondary_windows.h
// The about and feedback windows: small fixed-size windows with the desktop's
// title bar that load the page with `window=about` / `window=feedback`. A
// request creates the window hidden, places it over the main window and
// shows it; while it exists a request only brings it to the front. Every
// finished page load brings it to the front again. The about window logs what
// it does (target kavro_desk, "[window:about] ..."); the feedback window logs
// nothing.
//
// Threading: main thread (synchronous commands); the page-load handler runs
// there too. No state of its own: windows are looked up by label.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "framework/app.h"

namespace kavro::shell {

inline constexpr char kAboutWindowLabel[] = "about";
inline constexpr char kFeedbackWindowLabel[] = "feedback";

// `open_about_window`: fails with "show about window: <error>" when an
// existing window cannot be shown and focused, and with "failed to create
// about window: <error>" when it cannot be built.
Status open_about_window(framework::App& app, const std::optional<std::string>& title);
// `open_feedback_window`: fails only with "failed to create feedback window:
// <error>".
Status open_feedback_window(framework::App& app, const std::optional<std::string>& title);

// Centres `window` on its screen, then moves it so that a box of `width` x
// `height` logical pixels is centred on the main window's frame (converted
// with the main window's scale factor), wherever that is, also partly off the
// screen. Stops quietly at any failing step.
void center_window_over_main(framework::App& app, framework::Window& window, double width,
                             double height);

// The top-left corner of a box of `width` x `height` placed at (x, y): (x, y)
// rounded, except along an axis where the box is larger than `area` (the work
// area of the main window's monitor) and would start before the area's start:
// there it starts at the area's start.
framework::WindowPosition place_over_main(double x, double y, double width, double height,
                                          const framework::WindowRect& area);

}  // namespace kavro::shell
