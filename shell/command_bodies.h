// shell/command_bodies.h
// The program's command handler: the dispatcher over the command table with
// every body that exists plugged in. Built once, when the App exists.
#pragma once

#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"

namespace kavro::shell {

// Plugs in every command body of this build; the rest stay listed in
// commands_unavailable.h.
Status install_command_bodies(CommandTable& table, const DispatcherServices& services);

// The dispatcher for `app`, with the Linux permission query and opener. Uses
// the AppStates that start-up registered with `app`.
framework::CommandHandler make_desktop_command_handler(framework::App& app);

}  // namespace kavro::shell
