// shell/desktop_app.h
// Builds the App of the chosen realisation (GTK and WebKitGTK, or headless)
// from the application context, and the shell's own small command handler.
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
Result<std::unique_ptr<framework::AppCore>> make_desktop_app(bool headless,
                                                             const manifest::AppContext& context,
                                                             framework::AppHooks hooks,
                                                             AppPaths paths);

// A command handler that routes the shell's own commands (`get_app_info`,
// `live_translation_show_main`, `set_compact_window_mode`) and leaves every
// other name to the framework ("Command <name> not found"). The command
// dispatcher replaces it; its argument texts follow the dispatcher's.
framework::CommandHandler make_shell_command_handler(framework::App& app);

}  // namespace kavro::shell
