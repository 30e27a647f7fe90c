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

// Substring check used for log and error text; an empty `part` always matches.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lists the `op` of each entry in the main window's journal, in journal order, skipping entries
// that have none; tests compare the tail of this list from a chosen op onwards.
std::vector<std::string> main_ops(ControlClient& client) {
  std::vector<std::string> ops;
  const Json journal = client.seam("journal", {{"window", "main"}});
  for (const Json& e : journal["ok"]) {
    if (e.contains("op")) ops.push_back(e["op"]);
  }
  return ops;
}

// Each test owns a TempDir, a socket path inside it and one headless desk. Members are destroyed
// in reverse order, so the client closes first and the desk is stopped before the folder it writes
// into goes away.
class HeadlessDesk : public ::testing::Test {
 protected:
  // `extra` is merged over the private environment. A nullopt value is kept, and Child then
  // removes that variable. The merged set is stored in `env_` so a later launch sees exactly the
  // same environment as the first desk.
  void start(test::Env extra = {}) {
    test::Env env = test::private_env(dir_);
    for (auto& [k, v] : extra) env[k] = v;
    env_ = env;
    desk_ = std::make_unique<Child>(
        test::desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", socket_.string()}, env,
        dir_ / "first");
    // A fatal failure here returns only from start(), not from the test body.
    ASSERT_TRUE(desk_->started());
    // connect() retries until the socket accepts, for up to 60 s, then sets a 30 s receive
    // timeout. The desk's stderr explains a child that died before binding.
    ASSERT_TRUE(client_.connect(socket_)) << desk_->err_text();
  }

  // The control socket is up before the loop runs the setup hook; records
  // logged before the hook installs the logger are dropped. Waits for its
  // first line.
  void wait_for_logger() {
    // The leading space keeps this from matching inside other words. Tests that read the log
    // afterwards need this line first, or early records may be missing.
    ASSERT_TRUE(test::poll_until([&] { return contains(desk_->out_text(), " starting"); }))
        << desk_->out_text();
  }

  testing::TempDir dir_;
  // Built from `dir_`, so `dir_` must stay declared first.
  std::filesystem::path socket_ = dir_ / "control.sock";
  test::Env env_;
  std::unique_ptr<Child> desk_;
  ControlClient client_;
};

TEST_F(HeadlessDesk, ASecondLaunchShowsTheRunningMainWindowAndEndsQuickly) {
  start();
  // Closing main answers null; the check below polls because hiding need not have happened yet.
  ASSERT_EQ(client_.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
  // Closing main only hides it; the program goes on.
  ASSERT_TRUE(
      test::poll_until([&] { return client_.seam("windows")["ok"]["main"]["visible"] == false; }));
  EXPECT_TRUE(desk_->running());

  // The second launch has the same environment but no control socket argument. It must exit 0
  // within 30 s rather than staying up.
  Child second(test::desk_binary(), {"--headless"}, env_, dir_ / "second");
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.err_text();

  EXPECT_TRUE(
      test::poll_until([&] { return client_.seam("windows")["ok"]["main"]["visible"] == true; }));
  // Everything journaled from the first "hide" onward must be exactly hide, show, set_focus. Any
  // close, create or extra show from the second launch would break that sequence.
  std::vector<std::string> ops = main_ops(client_);
  auto hide = std::find(ops.begin(), ops.end(), "hide");
  ASSERT_NE(hide, ops.end());
  EXPECT_EQ(std::vector<std::string>(hide, ops.end()),
            (std::vector<std::string>{"hide", "show", "set_focus"}));
  EXPECT_EQ(client_.seam("windows")["ok"].size(), 1u);  // no second window
  EXPECT_TRUE(desk_->running());
}

TEST_F(HeadlessDesk, ControlSocketAnswersCommandsAndStreamsEvents) {
  // Only nullopt removes a variable, so this one reaches the desk set to the empty string.
  start({{"APP_SANDBOX_CONTAINER_ID", ""}});  // present, even empty: sandboxed
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // Masks the permission bits; the socket must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string build = test::built_number();
  ASSERT_FALSE(build.empty());
  // The exact text, with id 1, because this is the client's first call after start(), which makes
  // none.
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
  // Skips window-effects events still queued from start-up. next_event() gives nothing after 30 s
  // of silence, which ends the loop.
  while (event.has_value() && (*event)["event"] == "kavro://window-effects") {
    event = client_.next_event();
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->dump(), R"({"event":"kavro://test-event","payload":{"n":1}})");
}

// Requests as their text: a key given twice is refused with the reader's
// text (never settled by the later one), and records are read in their array
// form too, by their owner's rules.
TEST_F(HeadlessDesk, RepeatedKeysAreRefusedAndRecordsReadAsArrays) {
  start();
  // A recording card's fields in array form, reused at the fifth case.
  const std::string device_fields = R"("AA:AA:AA:AA:AA:AA","Card",null,"D1",24,null,true,true)";
  struct Case {
    std::string cmd;
    std::string args;  // the argument object's text
    std::string answer;
    Json expected;  // the error text, members the result must have, or null: any
                    // answer but a refused argument
  } cases[] = {
      {"feishu_config_save", R"({"config":{"appId":"a","appId":"b"}})", "err",
       "duplicate field `appId`"},
      {"live_translation_start",
       R"({"request":{"sessionId":"dup","sessionId":"dup2","audioSources":["mic"]}})", "err",
       "duplicate field `sessionId`"},
      {"webdav_config_save", R"({"config":{"enabled":false},"config":{"enabled":true}})", "err",
       "duplicate field `config`"},
      {"recording_card_connect", R"({"device":{"id":"x","id":"y"}})", "err",
       "duplicate field `id`"},
      // Read as a card (there is none to connect to here).
      {"recording_card_connect", "{\"device\":[" + device_fields + "]}", "err", nullptr},
      {"webdav_config_save",
       R"({"config":[false,"https://dav.example/"," me ","/team/"]})",
       "ok",
       {{"enabled", false},
        {"url", "https://dav.example/"},
        {"username", "me"},
        {"remotePath", "team"}}},
      {"feishu_config_save",
       R"({"config":["cli_a","oc_1",false,false]})",
       "ok",
       {{"appId", "cli_a"}, {"targetChatId", "oc_1"}, {"pushSummary", false}}},
      {"feishu_config_get", "{}", "ok", {{"appId", "cli_a"}}},
      {"live_translation_update_tray", R"({"payload":[true,false]})", "ok", nullptr},
      {"live_translation_update_tray", R"({"payload":{"recording":true,"paused":true}})", "ok",
       nullptr},
      {"live_translation_update_tray", R"({"payload":[true]})", "err",
       "invalid args `payload` for command `live_translation_update_tray`: invalid length 1, "
       "expected struct TrayUpdatePayload with 3 elements"},
  };
  // Each case gets an id from 1001 upward, written into the line by hand.
  int id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    // The line is built as text because a Json object would merge the duplicate keys this test
    // needs to send.
    const std::string line = R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + c.cmd +
                             R"(","window":"main","args":)" + c.args + "}";
    const Json answer = client_.call_text(line, id);
    // `c.answer` names the member the reply must carry, "ok" or "err".
    ASSERT_TRUE(answer.contains(c.answer)) << answer.dump();
    // An object means only the listed members are checked. A null on an error means any error
    // except an argument refusal. Anything else must match exactly.
    if (c.expected.is_object()) {
      for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(answer[c.answer][key], value);
    } else if (c.expected.is_null() && c.answer == "err") {
      EXPECT_EQ(answer["err"].get<std::string>().find("invalid args"), std::string::npos);
    } else {
      EXPECT_EQ(answer[c.answer], c.expected);
    }
  }
  // The request's own members are read the same way.
  const Json answer =
      client_.call_text(R"({"id":7,"cmd":"get_app_info","cmd":"quit_app","window":"main"})", 7);
  EXPECT_EQ(answer.dump(), R"({"err":"duplicate field `cmd`","id":7})");
  EXPECT_TRUE(desk_->running());
}

TEST_F(HeadlessDesk, FrameworkCommandsFollowTheCapability) {
  auto server = testing::HttpServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  (*server)->route("/updates/latest.json", testing::CannedResponse{.status = 204});
  // The proxy variable is removed so the request to the loopback server goes to it directly.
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
  // A 204 from the update endpoint answers null, and the endpoint must be hit exactly once.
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
  // The desk removes its socket file on the way out.
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(HeadlessDesk, TerminationIsAnExplicitQuit) {
  start();
  wait_for_logger();
  desk_->signal(SIGTERM);
  // SIGTERM ends with code 0 and an explicit exit code of 0, unlike the destroy case's "none".
  EXPECT_EQ(desk_->wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(contains(desk_->out_text(), "Exit requested (explicit code: 0)"));
}

TEST(DeskCommandLine, WithoutADisplayItSaysToUseHeadless) {
  testing::TempDir dir;
  // No arguments, and private_env removes DISPLAY, so startup must fail with exit code 1.
  Child desk(test::desk_binary(), {}, test::private_env(dir), dir / "desk");
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(1));
  EXPECT_EQ(desk.err_text(),
            "kavro-desk: cannot open display; start it with --headless to run without a display\n");
}

TEST(DeskCommandLine, UnknownArgumentsAreRefusedWithTheUsage) {
  testing::TempDir dir;
  Child desk(test::desk_binary(), {"--headless", "--bogus"}, test::private_env(dir), dir / "desk");
  // Exit code 2. The error is the first line of stderr, with the usage text somewhere after it.
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(2));
  const std::string err = desk.err_text();
  EXPECT_EQ(err.substr(0, err.find('\n')), "kavro-desk: unknown argument: --bogus");
  EXPECT_TRUE(contains(err, "usage: kavro-desk [--headless] [--control-socket PATH]"));
}

}  // namespace
}  // namespace kavro::shell
