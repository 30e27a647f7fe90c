// shell/desktop_app_test.cpp
// The real kavro-desk, headless, as a child process: single instance, the
// control socket, the exit policy as a whole, and the command line.
#include <gtest/gtest.h>

#include "shell/desktop_app_test_fixture.h"
#include "testing/http_server.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> main_ops(ControlClient& client) {
  std::vector<std::string> ops;
  const Json journal = client.seam("journal", {{"window", "main"}});
  for (const Json& e : journal["ok"]) {
    if (e.contains("op")) ops.push_back(e["op"]);
  }
  return ops;
}

class HeadlessDesk : public ::testing::Test {
 protected:
  void start(test::Env extra = {}) {
    test::Env env = test::private_env(dir_);
    for (auto& [k, v] : extra) env[k] = v;
    env_ = env;
    desk_ = std::make_unique<Child>(
        test::desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", socket_.string()}, env,
        dir_ / "first");
    ASSERT_TRUE(desk_->started());
    ASSERT_TRUE(client_.connect(socket_)) << desk_->err_text();
  }

  // The control socket is up before the loop runs the setup hook; records
  // logged before the hook installs the logger are dropped. Waits for its
  // first line.
  void wait_for_logger() {
    ASSERT_TRUE(test::poll_until([&] { return contains(desk_->out_text(), " starting"); }))
        << desk_->out_text();
  }

  testing::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "control.sock";
  test::Env env_;
  std::unique_ptr<Child> desk_;
  ControlClient client_;
};

TEST_F(HeadlessDesk, ASecondLaunchShowsTheRunningMainWindowAndEndsQuickly) {
  start();
  ASSERT_EQ(client_.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
  // Closing main only hides it; the program goes on.
  ASSERT_TRUE(
      test::poll_until([&] { return client_.seam("windows")["ok"]["main"]["visible"] == false; }));
  EXPECT_TRUE(desk_->running());

  Child second(test::desk_binary(), {"--headless"}, env_, dir_ / "second");
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.err_text();

  EXPECT_TRUE(
      test::poll_until([&] { return client_.seam("windows")["ok"]["main"]["visible"] == true; }));
  std::vector<std::string> ops = main_ops(client_);
  auto hide = std::find(ops.begin(), ops.end(), "hide");
  ASSERT_NE(hide, ops.end());
  EXPECT_EQ(std::vector<std::string>(hide, ops.end()),
            (std::vector<std::string>{"hide", "show", "set_focus"}));
  EXPECT_EQ(client_.seam("windows")["ok"].size(), 1u);  // no second window
  EXPECT_TRUE(desk_->running());
}

TEST_F(HeadlessDesk, ControlSocketAnswersCommandsAndStreamsEvents) {
  start({{"APP_SANDBOX_CONTAINER_ID", ""}});  // present, even empty: sandboxed
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string build = test::built_number();
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(client_.command("get_app_info").dump(),
            R"({"id":1,"ok":{"build":")" + build +
                R"(","platform":"linux","sandboxed":true,"version":"1.1.13"}})");
  EXPECT_EQ(client_.command("no_such_command")["err"], "Command no_such_command not found");
  EXPECT_EQ(client_.command("set_compact_window_mode", {{"active", false}})["ok"], Json(nullptr));
  Json main = client_.seam("windows")["ok"]["main"];
  EXPECT_EQ(main["width"], 960);
  EXPECT_EQ(main["height"], 600);
  std::string rejected = client_.command("set_compact_window_mode", {{"active", "true"}})["err"];
  EXPECT_TRUE(contains(rejected, "invalid args `active` for command `set_compact_window_mode`: "))
      << rejected;
  EXPECT_EQ(client_.seam("windows")["ok"]["main"]["width"], 960);  // unchanged

  ASSERT_EQ(client_.seam("emit", {{"event", "kavro://test-event"}, {"payload", {{"n", 1}}}})["ok"],
            Json(nullptr));
  // The start-up's own events (window effects) may still be on their way.
  std::optional<Json> event = client_.next_event();
  while (event.has_value() && (*event)["event"] == "kavro://window-effects") {
    event = client_.next_event();
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->dump(), R"({"event":"kavro://test-event","payload":{"n":1}})");
}

TEST_F(HeadlessDesk, FrameworkCommandsFollowTheCapability) {
  auto server = testing::HttpServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  (*server)->route("/updates/latest.json", testing::CannedResponse{.status = 204});
  start({{"KAVRO_UPDATE_BASE_URL", (*server)->url()}, {"http_proxy", std::nullopt}});
  EXPECT_EQ(client_.command("plugin:window|set_position", {{"x", 1}, {"y", 2}})["err"],
            "Command plugin:window|set_position not allowed by ACL");
  EXPECT_EQ(client_.command("plugin:process|exit", {{"code", 3}})["err"],
            "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(client_.command("plugin:window|hide", Json::object(), "main-2")["err"],
            "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(client_.command("plugin:window|hide")["ok"], Json(nullptr));
  EXPECT_EQ(client_.seam("windows")["ok"]["main"]["visible"], false);
  // The update endpoint moved to the loopback server: no update there.
  const Json checked = client_.command("plugin:updater|check");
  EXPECT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(checked["ok"], Json(nullptr));
  EXPECT_EQ((*server)->hits("/updates/latest.json"), 1u);
  EXPECT_TRUE(desk_->running());
}

TEST_F(HeadlessDesk, TheLastWindowGoneWithoutALiveSessionEndsTheProgram) {
  start();
  wait_for_logger();
  client_.seam("destroy", {{"window", "main"}});
  EXPECT_EQ(desk_->wait_exit(30s), std::optional<int>(0));
  const std::string log = desk_->out_text();  // the logger writes to standard output
  EXPECT_TRUE(contains(log, "window destroyed: main")) << log;
  EXPECT_TRUE(contains(log, "Exit requested (explicit code: none)")) << log;
  EXPECT_TRUE(contains(log, "App exiting")) << log;
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(HeadlessDesk, TerminationIsAnExplicitQuit) {
  start();
  wait_for_logger();
  desk_->signal(SIGTERM);
  EXPECT_EQ(desk_->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(contains(desk_->out_text(), "Exit requested (explicit code: 0)"));
}

TEST(DeskCommandLine, WithoutADisplayItSaysToUseHeadless) {
  testing::TempDir dir;
  Child desk(test::desk_binary(), {}, test::private_env(dir), dir / "desk");
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(1));
  EXPECT_EQ(desk.err_text(),
            "kavro-desk: cannot open display; start it with --headless to run without a display\n");
}

TEST(DeskCommandLine, UnknownArgumentsAreRefusedWithTheUsage) {
  testing::TempDir dir;
  Child desk(test::desk_binary(), {"--headless", "--bogus"}, test::private_env(dir), dir / "desk");
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(2));
  const std::string err = desk.err_text();
  EXPECT_EQ(err.substr(0, err.find('\n')), "kavro-desk: unknown argument: --bogus");
  EXPECT_TRUE(contains(err, "usage: kavro-desk [--headless] [--control-socket PATH]"));
}

}  // namespace
}  // namespace kavro::shell
