// shell/command_bodies.h
// The program's command handler: the dispatcher over the command table with
// every body that exists plugged in, each area's bodies given the services
// they use. Built once, when the App exists; the services outlive it.
#pragma once

#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/services.h"

namespace kavro::shell {

// Plugs in every command body of this build over `app`; the rest stay
// listed in commands_unavailable.h. The services the bodies share are made
// here, once, and the closes of the subsystems they start (live sessions,
// voice clips) join services.close_order.
Status install_command_bodies(CommandTable& table, framework::App& app, Services& services,
                              const DispatcherServices& platform);

// The dispatcher for `app` over `services`, with the Linux permission query
// and opener.
framework::CommandHandler make_desktop_command_handler(framework::App& app, Services& services);

}  // namespace kavro::shell
