// shell/threads_at_exit_desk_test.cpp
// The real kavro-desk (--headless) ends every thread of its own before it
// ends, so the terminal stays quiet: with the Feishu bot online against a
// loopback platform (REST on testing/http_server, the long connection on
// testing/websocket_server), and after the desktop's calendar was used
// (evolution-data-server on a private bus, settings read through dconf as on
// a desktop). quit_app and SIGTERM end it with code 0 and no line about
// threads still running; the threads that libraries keep for the process
// are there, named for their owner, and left out of that line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/live_session_test_support.h"
#include "testing/eds_bus.h"
#include "testing/http_server.h"
#include "testing/require_tools.h"
#include "testing/websocket_server.h"

namespace kavro::shell::test {
namespace {

constexpr char kThreadsLeftLine[] = "threads still running";

enum class QuitBy { kQuitApp, kSigterm };

std::string quit_by_name(const ::testing::TestParamInfo<QuitBy>& info) {
  return info.param == QuitBy::kQuitApp ? "QuitApp" : "Sigterm";
}

// The names of the threads of process `pid` now.
std::vector<std::string> desk_thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::string names_listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

size_t desk_threads_named(pid_t pid, const std::string& name) {
  const std::vector<std::string> names = desk_thread_names(pid);
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Quits the desk as asked; it ends with code 0 and says nothing about
// threads left running.
void quit_and_expect_a_quiet_end(LiveDesk& desk, QuitBy how) {
  if (how == QuitBy::kQuitApp) {
    EXPECT_EQ(desk.client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
  } else {
    desk.child().signal(SIGTERM);
  }
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0)) << desk.child().err_text();
  EXPECT_EQ(desk.child().err_text().find(kThreadsLeftLine), std::string::npos)
      << desk.child().err_text();
}

// The bot's platform on loopback: tenant token, bot info and the endpoint
// that names the long connection (pinged every 120 s).
class BotThreadsTest : public ::testing::TestWithParam<QuitBy> {
 protected:
  BotThreadsTest()
      : rest_(std::move(testing::HttpServer::start().value())),
        ws_(std::move(testing::WebSocketServer::start().value())) {
    rest_->route(
        "/open-apis/auth/v3/tenant_access_token/internal",
        testing::CannedResponse{.body = R"({"code":0,"tenant_access_token":"t-1","expire":7200})"});
    rest_->route("/open-apis/bot/v3/info",
                 testing::CannedResponse{.body = R"({"code":0,"bot":{"open_id":"ou_bot"}})"});
    rest_->route("/callback/ws/endpoint",
                 testing::CannedResponse{.body = R"({"code":0,"data":{"URL":")" +
                                                 ws_->url("/ws?service_id=7") +
                                                 R"(","ClientConfig":{"PingInterval":120}}})"});
  }

  // A desk whose bot is online.
  void start_online() {
    desk_ = std::make_unique<LiveDesk>(dir_, Env{{"KAVRO_FEISHU_BASE_URL", rest_->url("")}});
    ASSERT_TRUE(desk_->connect());
    // The secret store opens during start-up, after the socket answers.
    ASSERT_TRUE(poll_until(
        [&] { return desk_->client().command("feishu_config_get").json.contains("ok"); }));
    desk_->client().ok("bot_config_save", {{"channel", "feishu"},
                                           {"config", {{"appId", "cli_a"}, {"enabled", true}}},
                                           {"secret", "sec-1"}});
    std::optional<Line> online = desk_->client().wait_event(
        "feishu-state", [](const Json& p) { return p.value("state", "") == "online"; },
        std::chrono::seconds(60));
    ASSERT_TRUE(online.has_value()) << desk_->child().err_text();
    ASSERT_TRUE(ws_->wait_for_connections(1, std::chrono::seconds(30)));
  }

  // Whether the platform heard connection `connection` close.
  bool closed_by_the_bot(size_t connection) {
    return ws_->wait_until(
        [connection](const std::vector<testing::WsReceived>& received) {
          return std::any_of(received.begin(), received.end(), [&](const auto& r) {
            return r.connection == connection && r.kind == testing::WsReceived::Kind::kClose;
          });
        },
        std::chrono::seconds(60));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::HttpServer> rest_;
  std::unique_ptr<testing::WebSocketServer> ws_;
  std::unique_ptr<LiveDesk> desk_;
};

// The long connection's thread is the bot's by name, and the quit ends it.
TEST_P(BotThreadsTest, AQuitWithTheBotOnlineEndsItsConnectionsThread) {
  start_online();
  if (HasFatalFailure()) return;
  EXPECT_GE(desk_threads_named(desk_->child().pid(), "feishu-ws"), 1u);
  quit_and_expect_a_quiet_end(*desk_, GetParam());
}

// A stop ends the bot's connection at once, not at its next ping two
// minutes later, and its thread with it.
TEST_P(BotThreadsTest, AStoppedBotsConnectionEndsAtOnce) {
  start_online();
  if (HasFatalFailure()) return;
  desk_->client().ok("bot_stop", {{"channel", "feishu"}});
  EXPECT_TRUE(closed_by_the_bot(0));
  EXPECT_TRUE(poll_until([&] {
    return desk_threads_named(desk_->child().pid(), "feishu-ws") == 0;
  })) << names_listed(desk_thread_names(desk_->child().pid()));
  quit_and_expect_a_quiet_end(*desk_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Quits, BotThreadsTest,
                         ::testing::Values(QuitBy::kQuitApp, QuitBy::kSigterm), quit_by_name);

// The desktop's calendar read (the panes' access) and written (a to-do
// added), with GSettings on dconf as on a desktop: dconf's worker and
// libecal's D-Bus thread run on to the process's end, named so, and the quit
// says nothing of them.
class CalendarThreadsTest : public ::testing::TestWithParam<QuitBy> {};

TEST_P(CalendarThreadsTest, AQuitAfterCalendarUseSaysNothingOfTheLibrariesThreads) {
  KAVRO_REQUIRE_EDS();
  testing::TempDir dir;
  auto eds = testing::EdsBus::start(dir / "eds");
  ASSERT_TRUE(eds.ok()) << eds.error();
  LiveDesk desk(dir, Env{{"DBUS_SESSION_BUS_ADDRESS", (*eds)->address()},
                         {"GSETTINGS_BACKEND", "dconf"},
                         {"SONOTAP_INPUT", "synthetic"}});
  ASSERT_TRUE(desk.connect());
  // The first read starts the daemons, which a loaded machine may take
  // longer to bring up than the read's limit.
  Line answered;
  ASSERT_TRUE(poll_until([&] {
    answered = desk.client().command("live_translation_permissions");
    return answered.json.value("ok", Json::object()).value("calendar", "") == "granted";
  })) << answered.raw;
  const Json todo = desk.client().ok("todo_save", {{"todo", {{"title", "Call the venue"}}}});
  const Json added =
      desk.client().ok("todo_add_to_calendar", {{"todoId", todo.value("id", "")},
                                                {"title", "Call the venue"},
                                                {"sourceTitle", nullptr},
                                                {"startAt", "2026-03-02T09:00:00+01:00"},
                                                {"endAt", "2026-03-02T09:30:00+01:00"},
                                                {"confirmed", true}});
  EXPECT_FALSE(added.value("calendarEventId", "").empty()) << added.dump();
  const std::vector<std::string> names = desk_thread_names(desk.child().pid());
  for (const char* library : {"dconf worker", "libecal-dbus"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), library), 1)
        << library << " in " << names_listed(names);
  }
  quit_and_expect_a_quiet_end(desk, GetParam());
  EXPECT_EQ(desk.child().out_text().find("The program ends without waiting"), std::string::npos)
      << desk.child().out_text();
}

INSTANTIATE_TEST_SUITE_P(Quits, CalendarThreadsTest,
                         ::testing::Values(QuitBy::kQuitApp, QuitBy::kSigterm), quit_by_name);

}  // namespace
}  // namespace kavro::shell::test
