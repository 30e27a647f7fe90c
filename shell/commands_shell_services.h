// shell/commands_shell_services.h
// Plugs the shell's service commands into the command table: the about and
// feedback windows, window material, log reading and the logs folder, and the
// diagnostics report. Called once at start-up; the bodies then run on the
// dispatcher's threads, and what the deps refer to outlives the table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "framework/app.h"
#include "shell/command_table.h"
#include "shell/window_material.h"
#include "store/storage_reveal.h"

namespace kavro::shell {

// What the bodies use from outside; empty functions take the real ones.
struct ShellServiceDeps {
  const Clock& clock;
  const WindowEffectsCell& window_effects;
  std::function<std::optional<std::string>()> home;  // home_folder_text when empty
  // The revealer for one open_logs_folder call (which runs on the App's
  // blocking pool); the desktop's (store/storage_reveal_linux.h: the file
  // manager over the session bus, else the folder handler through GIO) when
  // empty.
  std::function<std::unique_ptr<storage::FolderRevealer>(framework::App&)> revealer;
};

// diagnostics_prepare_report, diagnostics_read_logs, open_about_window,
// open_feedback_window, open_logs_folder and window_effects_mode.
Status install_shell_service_bodies(CommandTable& table, ShellServiceDeps deps);

}  // namespace kavro::shell
