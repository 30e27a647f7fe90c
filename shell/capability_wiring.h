// shell/capability_wiring.h
// The capability as the framework applies it: the access table built from
// manifest/capability.h (every row for the five windows, the opener's URL
// scope, and the folders the page may open by path: the diagnostics reports
// folder and the vault folder the user chose, looked up on each call), and
// the program's own framework plug-ins (the log and the updater).
//
//   options.access = command_access(paths);
//   options.plugins = program_plugins(context);
//
// Built once at start-up; the results are read-only and thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/app_paths.h"
#include "framework/command_access.h"
#include "framework/framework_plugin.h"
#include "manifest/app_context.h"

namespace kavro::shell {

// <app data>/reports and the configured vault folder (when one is set).
std::vector<std::filesystem::path> openable_folders(const AppPaths& paths);

framework::CommandAccess command_access(const AppPaths& paths);

// "plugin:log|log" {"level": 1 trace .. 5 error, "message", "location"?}:
// one record in the program's log, target "webview" (or "webview:<location>").
std::shared_ptr<framework::FrameworkPlugin> make_log_plugin();

// The log plug-in and the updater (its settings from `context`, the
// installation of the running program looked up at the first call).
std::vector<std::shared_ptr<framework::FrameworkPlugin>> program_plugins(
    const manifest::AppContext& context);

}  // namespace kavro::shell
