// shell/commands_agents.h
// Plugs the agent bridges' command bodies into the command table: the local
// agent endpoint (desktop_mcp_get, desktop_mcp_configure,
// desktop_mcp_complete), the to-dos (todo_list, todo_save, todo_delete) and
// the calendar (todo_add_to_calendar, on the blocking pool). Also the request
// sink that sends "kavro-mcp-request" to the main window, and the calendar
// root the permission commands use, and the ZoziZizer relay
// (shell/commands_zozizizer.h). Called once at start-up.
#pragma once

#include <filesystem>

#include "agents/mcp_state.h"
#include "base/status.h"
#include "framework/app.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

// The bodies use the services' endpoint state and clock; `services`
// outlives the table.
Status install_agent_bodies(CommandTable& table, Services& services);

// Emits "kavro-mcp-request" to the window "main"; false when there is none.
agents::desktop_mcp::RequestSink mcp_request_sink(framework::App& app);

// KAVRO_CALENDAR_DIR, else <app data>/calendars.
Result<std::filesystem::path> calendar_root_for(const AppPaths& paths);

}  // namespace kavro::shell
