// shell/commands_agents_test.cpp
// The agent bridges' commands through the program's dispatcher on the
// headless App: to-dos saved, listed and deleted, a to-do added to the
// calendar under the application data, and the endpoint's settings.
#include "shell/commands_agents.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/headless_dispatch_test_fixture.h"

namespace kavro::shell {
namespace {
namespace fs = std::filesystem;

class AgentCommandsTest : public test::HeadlessDispatchTest {
 protected:
  // No session bus: the calendar is the iCalendar folder, never the
  // calendar service of the machine running the test. Set before any
  // fixture starts a thread.
  static void SetUpTestSuite() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavro-no-session-bus", 1);
  }
};

TEST_F(AgentCommandsTest, TodosAndTheCalendar) {
  Result<Json> saved = command("todo_save", Json{{"todo", {{"id", "t1"}, {"title", "Pay rent"}}}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["completed"], false);
  EXPECT_EQ(command("todo_save", Json{{"todo", 5}}).error(), "Todo must be an object");
  EXPECT_EQ(command("todo_list").value(), Json::array({*saved}));

  EXPECT_EQ(command("todo_add_to_calendar", Json{{"todoId", "t1"},
                                                 {"title", "x"},
                                                 {"sourceTitle", nullptr},
                                                 {"startAt", "2025-03-07T10:00:00+08:00"},
                                                 {"endAt", "2025-03-07T11:00:00+08:00"},
                                                 {"confirmed", false}})
                .error(),
            "Calendar events can only be created after explicit confirmation");
  Result<Json> added =
      command("todo_add_to_calendar", Json{{"todoId", "t1"},
                                           {"title", "x"},
                                           {"sourceTitle", nullptr},
                                           {"startAt", "2025-03-07T10:00:00+08:00"},
                                           {"endAt", "2025-03-07T11:00:00+08:00"},
                                           {"confirmed", true}});
  ASSERT_TRUE(added.ok()) << added.error();
  const std::string uid = (*added)["calendarEventId"];
  EXPECT_TRUE(fs::is_regular_file(temp_.path() / "data" / "calendars" / "kavro" / (uid + ".ics")));
  EXPECT_EQ((*added)["calendarDestination"],
            (Json{{"kind", "folder"},
                  {"path", (temp_.path() / "data" / "calendars" / "kavro").string()}}));
  EXPECT_EQ(command("todo_list").value()[0]["calendarStartAt"], "2025-03-07T10:00:00+08:00");

  EXPECT_EQ(command("todo_delete", Json{{"id", "t1"}}).value(), nullptr);
  EXPECT_EQ(command("todo_list").value(), Json::array());
}

TEST_F(AgentCommandsTest, EndpointSettingsInTheirOrder) {
  Result<Json> got = command("desktop_mcp_get");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["enabled"], false);
  EXPECT_EQ((*got)["port"], 27125);
  EXPECT_EQ((*got)["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(
      command("desktop_mcp_configure", Json{{"enabled", false}, {"port", 0}, {"rotate", true}})
          .error(),
      "MCP port must be between 1 and 65535");
  Result<Json> off =
      command("desktop_mcp_configure", Json{{"enabled", false}, {"port", 4000}, {"rotate", true}});
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_NE((*off)["token"], (*got)["token"]);
  EXPECT_EQ(command("desktop_mcp_complete", Json{{"requestId", "none"}, {"result", 1}}).value(),
            nullptr);
  // The request sink reaches the main window only while it exists.
  agents::desktop_mcp::RequestSink sink = mcp_request_sink(*app_);
  EXPECT_TRUE(sink(Json{{"requestId", "r"}}));
  ASSERT_TRUE(app_->window("main")->destroy().ok());
  EXPECT_FALSE(sink(Json{{"requestId", "r"}}));
}

}  // namespace
}  // namespace kavro::shell
