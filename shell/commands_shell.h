// shell/commands_shell.h
// Plugs the shell's own command bodies (application info, main window) into
// the command table. Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

// get_app_info, live_translation_show_main, set_compact_window_mode, and
// quit_app: the page's Quit, an explicit quit of the exit policy (exit code
// 0, after the answer). It is refused with "Stop the live recording before
// quitting" while a live session runs: the page stops and saves it first.
Status install_shell_bodies(CommandTable& table);

}  // namespace kavro::shell
