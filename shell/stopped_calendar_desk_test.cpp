// shell/stopped_calendar_desk_test.cpp
// The real kavro-desk (--headless) beside evolution-data-server on a private
// session bus whose daemons are then stopped (SIGSTOP): a calendar service
// that takes every call and never answers, while the bus itself answers.
// libecal's calls into it cannot be cancelled. The Audio access panes' read
// and adding a to-do to the calendar wait on it; the event loop does not,
// and a quit (quit_app, SIGTERM) ends the desk with code 0 while the
// daemons are still stopped, leaving the stuck call behind (the log says
// so) and no to-do half-written.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "shell/live_session_test_support.h"
#include "testing/dbus_session.h"
#include "testing/eds_bus.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"

namespace kavro::shell::test {
namespace {

// What libecal sends the source registry first when it connects a store.
constexpr char kRegistryAsked[] = "member=GetManagedObjects";
constexpr char kCalendarSilent[] =
    "the calendar status did not come within 10 s: the session bus or the calendar service does "
    "not answer";

enum class Quit { kQuitApp, kSigterm };

class StoppedCalendarDeskTest : public ::testing::TestWithParam<Quit> {
 protected:
  // Starts EDS's bus and the desk beside it, and reads the permissions once
  // while the daemons answer (which starts them); then stops them and
  // watches the bus.
  void start() {
    KAVRO_REQUIRE_EDS();
    KAVRO_REQUIRE_PROGRAMS("dbus-monitor");
    auto started = testing::EdsBus::start(dir_ / "eds");
    ASSERT_TRUE(started.ok()) << started.error();
    eds_ = std::move(started).value();
    desk_ = std::make_unique<LiveDesk>(dir_, Env{{"DBUS_SESSION_BUS_ADDRESS", eds_->address()},
                                                 {"GSETTINGS_BACKEND", "memory"},
                                                 {"SONOTAP_INPUT", "synthetic"}});
    ASSERT_TRUE(desk_->connect());
    // The first read starts the daemons, which a loaded machine may take
    // longer to bring up than the read's limit.
    Line answered;
    ASSERT_TRUE(poll_until([&] {
      answered = client().command("live_translation_permissions");
      return answered.json.value("ok", Json::object()).value("calendar", "") == "granted";
    })) << answered.raw;
    const std::vector<pid_t> daemons = eds_->daemons();
    ASSERT_FALSE(daemons.empty());
    for (pid_t pid : daemons) stopped_.push_back(std::make_unique<testing::StoppedProcess>(pid));
    auto watching = testing::BusMonitor::start(eds_->address());
    ASSERT_TRUE(watching.ok()) << watching.error();
    monitor_ = std::move(watching).value();
  }

  RawControlClient& client() { return desk_->client(); }
  Child& child() { return desk_->child(); }

  // The desk ended of itself with code 0 while the daemons were still
  // stopped, and said what it left behind.
  void expect_ended_leaving_the_calendar() {
    EXPECT_EQ(child().wait_exit(), std::optional<int>(0)) << child().err_text();
    for (const auto& daemon : stopped_) EXPECT_TRUE(daemon->still_stopped());
    // One read of the calendar's access or more (a read the page asked for
    // while an earlier one still waited).
    const std::regex left_behind(
        "The program ends without waiting for the calendar's access( \\([0-9]+ calls\\))?, "
        "which had not answered");
    EXPECT_TRUE(std::regex_search(child().out_text(), left_behind)) << child().out_text();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::EdsBus> eds_;
  // Let go (SIGCONT) before the bus ends, after the desk.
  std::vector<std::unique_ptr<testing::StoppedProcess>> stopped_;
  std::unique_ptr<LiveDesk> desk_;
  std::unique_ptr<testing::BusMonitor> monitor_;
};

// A quit while the panes' read waits on the stopped registry: the event loop
// answers meanwhile, and the quit ends the desk without the read's limit.
TEST_P(StoppedCalendarDeskTest, AQuitDuringThePermissionReadEndsTheDesk) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  client().post("live_translation_permissions");
  ASSERT_TRUE(monitor_->wait_for_text(kRegistryAsked).ok());
  // The read holds nothing: another command answers while it waits (a held
  // event loop would answer the read first, at its limit).
  EXPECT_TRUE(client().ok("get_app_info").contains("version"));
  EXPECT_TRUE(client().answers_to_others().empty()) << client().answers_to_others()[0].raw;
  if (GetParam() == Quit::kQuitApp) {
    EXPECT_EQ(client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
    EXPECT_TRUE(client().answers_to_others().empty()) << client().answers_to_others()[0].raw;
  } else {
    child().signal(SIGTERM);
  }
  expect_ended_leaving_the_calendar();
}

INSTANTIATE_TEST_SUITE_P(Quits, StoppedCalendarDeskTest,
                         ::testing::Values(Quit::kQuitApp, Quit::kSigterm),
                         [](const ::testing::TestParamInfo<Quit>& info) {
                           return info.param == Quit::kQuitApp ? "QuitApp" : "Sigterm";
                         });

class StoppedCalendarAfterTheReadTest : public StoppedCalendarDeskTest {};

// The read answers at its limit, naming the calendar; its call still waits
// on the registry, and a quit after the answer does not wait for it.
TEST_F(StoppedCalendarAfterTheReadTest, TheReadNamesTheCalendarAndAQuitAfterItEndsTheDesk) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(client().err("live_translation_permissions"), kCalendarSilent);
  child().signal(SIGTERM);
  expect_ended_leaving_the_calendar();
}

// A to-do being added to the stopped calendar: the quit ends the desk, and
// the to-do is as it was, whole (the event's members are written only once
// the calendar has answered).
TEST_F(StoppedCalendarAfterTheReadTest, AQuitWhileAToDoWaitsOnTheCalendarLeavesItWhole) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  const Json todo = client().ok("todo_save", {{"todo", {{"title", "Call the venue"}}}});
  const std::string id = todo.value("id", "");
  ASSERT_FALSE(id.empty()) << todo.dump();
  client().post("todo_add_to_calendar", {{"todoId", id},
                                         {"title", "Call the venue"},
                                         {"sourceTitle", nullptr},
                                         {"startAt", "2026-03-02T09:00:00+01:00"},
                                         {"endAt", "2026-03-02T09:30:00+01:00"},
                                         {"confirmed", true}});
  ASSERT_TRUE(monitor_->wait_for_text(kRegistryAsked).ok());
  child().signal(SIGTERM);
  EXPECT_EQ(child().wait_exit(), std::optional<int>(0)) << child().err_text();
  EXPECT_NE(child().out_text().find("The program ends without waiting for the calendar's save, "
                                    "which had not answered"),
            std::string::npos)
      << child().out_text();
  std::ifstream stored(dir_ / "home" / "data" / "com.kavro.tolvimark" / "local-todos" /
                       "index.json");
  const Json todos = Json::parse(stored, nullptr, false);
  ASSERT_FALSE(todos.is_discarded());
  EXPECT_NE(todos.dump().find("Call the venue"), std::string::npos) << todos.dump();
  EXPECT_EQ(todos.dump().find("calendarEventId"), std::string::npos) << todos.dump();
}

}  // namespace
}  // namespace kavro::shell::test
