// shell/commands_shell_services.h
// Plugs the shell's service commands into the command table: the about and
// feedback windows, window material, log reading and the logs folder, the
// diagnostics report, and the tray report of the live recording. Called once
// at start-up; the bodies then run on the dispatcher's threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "framework/app.h"
#include "shell/command_table.h"
#include "store/storage_reveal.h"

namespace kavro::shell {

// What the bodies use from outside; the defaults are the real ones.
struct ShellServiceDeps {
  const Clock* clock = &SystemClock::instance();
  std::function<std::optional<std::string>()> home;  // home_folder_text when empty
  // The revealer for one open_logs_folder call; the desktop's
  // (store/storage_reveal_linux.h: session bus, else xdg-open reaped on the
  // App's blocking pool) when empty.
  std::function<std::unique_ptr<storage::FolderRevealer>(framework::App&)> revealer;
};

// diagnostics_prepare_report, diagnostics_read_logs, open_about_window,
// open_feedback_window, open_logs_folder, window_effects_mode and
// live_translation_update_tray.
Status install_shell_service_bodies(CommandTable& table, ShellServiceDeps deps = {});

}  // namespace kavro::shell
