// shell/desktop_app.h
// Builds the App of the chosen realisation (GTK and WebKitGTK, or headless)
// from the application context.
// Main thread; the App returned is the one App of the process.
#pragma once

#include <memory>

#include "base/app_paths.h"
#include "framework/app_core.h"
#include "framework/window_config.h"
#include "manifest/app_context.h"

namespace kavro::shell {

// The framework's definition of a configured window.
framework::WindowConfig window_config(const manifest::WindowDefinition& definition);

// The App with the context's main window, the given hooks and folders. The GTK
// realisation fails with "cannot open display" when there is no display.
// `automation` lets a WebDriver drive the main window (windowed only).
// `clock` times the windows' own rules and outlives the App.
Result<std::unique_ptr<framework::AppCore>> make_desktop_app(bool headless, bool automation,
                                                             const manifest::AppContext& context,
                                                             framework::AppHooks hooks,
                                                             AppPaths paths, const Clock& clock);

}  // namespace kavro::shell
