// shell/commands_agents.cpp
#include "shell/commands_agents.h"

#include <cstdlib>

#include "agents/calendar_bridge.h"
#include "agents/todos.h"
#include "base/log.h"
#include "shell/blocking_body.h"
#include "shell/commands_zozizizer.h"

namespace kavro::shell {

namespace {

using agents::calendar::CalendarStoreBuilder;

// The calendar stores of this desktop, shared with the uncancellable call
// that uses them (it may outlive its caller's wait).
Result<std::shared_ptr<CalendarStoreBuilder>> desktop_calendars_for(const AppPaths& paths,
                                                                    Services& services) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<CalendarStoreBuilder> made,
                         agents::desktop_calendars(paths, std::getenv("KAVRO_CALENDAR_DIR"),
                                                   services.calendar_presence, services.clock));
  return std::shared_ptr<CalendarStoreBuilder>(std::move(made));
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

live::CalendarAccess calendar_access(const AppPaths& paths, Services& services) {
  // libecal's calls wait on evolution-data-server with no way to cancel
  // them (D-Bus's 25 s, or for ever): they run where a quit does not wait
  // for them.
  return {[&paths, &services]() -> Result<int> {
            KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<CalendarStoreBuilder> calendars,
                                   desktop_calendars_for(paths, services));
            return services.library_calls.run(
                "the calendar's access", [calendars]() -> Result<int> {
                  return agents::calendar_authorization_status(*calendars);
                });
          },
          [&paths, &services] {
            Result<std::shared_ptr<CalendarStoreBuilder>> calendars =
                desktop_calendars_for(paths, services);
            if (!calendars.ok()) return;
            const Status asked = services.library_calls.run(
                "the calendar's access request", [calendars = *calendars]() -> Status {
                  agents::request_calendar_permission(*calendars);
                  return Status::Ok();
                });
            if (!asked.ok())
              logging::log_warn(logging::kRootTarget, "[calendar] " + asked.message());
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
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "todo_delete", [&clock = services.clock](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(agents::todo_delete(call.app.paths(), clock, call.args.string("id")));
        return OrderedJson(nullptr);
      }));
  // Reads and writes the to-do on the blocking pool; the calendar's own
  // calls, which may wait on the calendar service for ever, on the
  // uncancellable calls, where a quit does not wait for them.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "todo_add_to_calendar",
      on_blocking_pool([&services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(agents::check_calendar_confirmation(call.args.boolean("confirmed")));
        const agents::CalendarRequest request{call.args.string("todoId"), call.args.string("title"),
                                              call.args.optional_string("sourceTitle"),
                                              call.args.string("startAt"),
                                              call.args.string("endAt")};
        const AppPaths& paths = call.app.paths();
        KAVRO_ASSIGN_OR_RETURN(agents::calendar::CalendarEvent event,
                               agents::todo_calendar_event(paths, request));
        KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<CalendarStoreBuilder> calendars,
                               desktop_calendars_for(paths, services));
        Result<agents::SavedTodoEvent> saved = services.library_calls.run(
            "the calendar's save", [calendars, event]() -> Result<agents::SavedTodoEvent> {
              return agents::save_todo_event(*calendars, event);
            });
        if (saved.status().code() == StatusCode::kCancelled) {
          return Cancelled(
              "the program is ending: whether the event reached the calendar is unknown");
        }
        if (!saved.ok()) return saved.status();
        return agents::record_todo_event(paths, services.clock, request, *saved);
      })));
  return install_zozizizer_bodies(table, services,
                                  agents::zozizizer::config_from_environment(
                                      [](const char* name) { return std::getenv(name); }));
}

}  // namespace kavro::shell
