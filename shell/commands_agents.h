// shell/commands_agents.h
// Plugs the agent bridges' command bodies into the command table: the local
// agent endpoint (desktop_mcp_get, desktop_mcp_configure,
// desktop_mcp_complete), the to-dos (todo_list, todo_save, todo_delete) and
// the calendar (todo_add_to_calendar, on the blocking pool, its calls into
// the calendar on the services' uncancellable calls). Also the request
// sink that sends "kavro-mcp-request" to the main window, the calendar
// access the permission commands report, and the ZoziZizer relay
// (shell/commands_zozizizer.h). Called once at start-up.
#pragma once

#include <filesystem>

#include "agents/mcp_state.h"
#include "base/status.h"
#include "framework/app.h"
#include "live/permissions.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

// The bodies use the services' endpoint state and clock; `services`
// outlives the table.
Status install_agent_bodies(CommandTable& table, Services& services);

// Emits "kavro-mcp-request" to the window "main"; false when there is none.
agents::desktop_mcp::RequestSink mcp_request_sink(framework::App& app);

// The permission report's calendar side, on the stores todo_add_to_calendar
// uses (the folder KAVRO_CALENDAR_DIR names, else evolution-data-server on
// the session bus, else <app data>/calendars), asked on the services'
// uncancellable calls; `paths` and `services` outlive the answer.
live::CalendarAccess calendar_access(const AppPaths& paths, Services& services);

}  // namespace kavro::shell
