// shell/commands_shell.h
// Plugs the shell's own command bodies (application info, main window) into
// the command table. Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

// get_app_info, live_translation_show_main, set_compact_window_mode.
Status install_shell_bodies(CommandTable& table);

}  // namespace kavro::shell
