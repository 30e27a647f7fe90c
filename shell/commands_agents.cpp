// shell/commands_agents.cpp
#include "shell/commands_agents.h"

#include <cstdlib>

#include "agents/calendar_bridge.h"
#include "agents/todos.h"
#include "shell/blocking_body.h"
#include "shell/commands_zozizizer.h"

namespace kavro::shell {

namespace {

// The calendar stores of this desktop.
Result<std::unique_ptr<agents::calendar::CalendarStoreBuilder>> desktop_calendars_for(
    const AppPaths& paths, agents::calendar::EdsPresence& presence, const Clock& clock) {
  return agents::desktop_calendars(paths, std::getenv("KAVRO_CALENDAR_DIR"), presence, clock);
}

}  // namespace

agents::desktop_mcp::RequestSink mcp_request_sink(framework::App& app) {
  return [&app](const Json& payload) {
    framework::Window* main = app.window("main");
    // A destroyed window stays addressable but answers every question with
    // an error: nothing would reach a page.
    if (main == nullptr || !main->is_visible().ok()) return false;
    main->emit("kavro-mcp-request", OrderedJson(payload));
    return true;
  };
}

live::CalendarAccess calendar_access(const AppPaths& paths, agents::calendar::EdsPresence& presence,
                                     const Clock& clock) {
  return {[&paths, &presence, &clock] {
            Result<std::unique_ptr<agents::calendar::CalendarStoreBuilder>> calendars =
                desktop_calendars_for(paths, presence, clock);
            return calendars.ok() ? agents::calendar_authorization_status(**calendars) : 0;
          },
          [&paths, &presence, &clock] {
            Result<std::unique_ptr<agents::calendar::CalendarStoreBuilder>> calendars =
                desktop_calendars_for(paths, presence, clock);
            if (calendars.ok()) agents::request_calendar_permission(**calendars);
          }};
}

Status install_agent_bodies(CommandTable& table, Services& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kAgents);
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "desktop_mcp_get",
      [&mcp = services.states.desktop_mcp()](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(agents::desktop_mcp::Config config,
                               mcp.desktop_mcp_get(call.window_label, call.app.paths()));
        return agents::desktop_mcp::to_json(config);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "desktop_mcp_configure",
      [&mcp = services.states.desktop_mcp()](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(
            agents::desktop_mcp::Config config,
            mcp.desktop_mcp_configure(call.window_label, call.app.paths(),
                                      mcp_request_sink(call.app), call.args.boolean("enabled"),
                                      call.args.port("port"), call.args.boolean("rotate")));
        return agents::desktop_mcp::to_json(config);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "desktop_mcp_complete",
      [&mcp = services.states.desktop_mcp()](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(mcp.desktop_mcp_complete(
            call.window_label, call.args.string("requestId"), call.args.value("result")));
        return OrderedJson(nullptr);
      }));

  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "todo_list", [&clock = services.clock](CommandCall& call) -> Result<OrderedJson> {
        return agents::todo_list(call.app.paths(), clock);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "todo_save", [&clock = services.clock](CommandCall& call) -> Result<OrderedJson> {
        return agents::todo_save(call.app.paths(), clock, call.args.value("todo"));
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("todo_delete", [&clock = services.clock](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(agents::todo_delete(call.app.paths(), clock, call.args.string("id")));
        return OrderedJson(nullptr);
      }));
  // Writes files or talks to the calendar service: on the blocking pool.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "todo_add_to_calendar",
      on_blocking_pool([&clock = services.clock, &presence = services.calendar_presence](
                           CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(agents::check_calendar_confirmation(call.args.boolean("confirmed")));
        KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<agents::calendar::CalendarStoreBuilder> calendars,
                               desktop_calendars_for(call.app.paths(), presence, clock));
        return agents::todo_add_to_calendar(
            {call.app.paths(), *calendars, clock},
            {call.args.string("todoId"), call.args.string("title"),
             call.args.optional_string("sourceTitle"), call.args.string("startAt"),
             call.args.string("endAt")},
            true);
      })));
  return install_zozizizer_bodies(table, services,
                                  agents::zozizizer::config_from_environment(
                                      [](const char* name) { return std::getenv(name); }));
}

}  // namespace kavro::shell
