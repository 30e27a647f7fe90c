// shell/network_waits_desk_test.cpp
// The program's end while a network wait is held by a peer that takes the
// connection and never answers: the real kavro-desk (--headless) over its
// control socket. A quit (quit_app or SIGTERM) ends the program with exit
// code 0 and every thread joined, by cancelling the wait rather than waiting
// out its time limit: a live provider's opening (a running recording is
// saved first), and a table of the other waits (WebDAV, the note service,
// the update check, an attachment, the ZoziZizer relay and agent stream, a
// model download with its region probe, the bot's requests and its long
// connection).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "shell/live_session_test_support.h"
#include "testing/http_server.h"
#include "testing/silent_tcp_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::SilentTcpServer;

// How the program is asked to end, and whether the recording was stopped
// before (quit_app is refused while a recording runs).
struct LiveQuitCase {
  const char* name;
  bool stop_first;
  bool by_signal;
};

void PrintTo(const LiveQuitCase& c, std::ostream* os) { *os << c.name; }

class LiveOpeningQuitTest : public ToneInputDeskTest,
                            public ::testing::WithParamInterface<LiveQuitCase> {};

// The provider's opening waits on the silent peer for its 15 s limit: the
// quit aborts the connection, which ends the opening at once (the log says it
// was cancelled; a quit that waited it out would find it timed out, or find
// it ended without either line), and the recording is saved.
TEST_P(LiveOpeningQuitTest, AQuitCancelsTheProviderOpeningAndSavesTheRecording) {
  const LiveQuitCase& c = GetParam();
  SilentTcpServer peer;
  ASSERT_TRUE(peer.ok());
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& client = desk.client();
  Json request = start_request("q1", {"mic"});
  request["request"]["connections"] =
      Json::array({Json{{"source", "mic"},
                        {"url", "ws://127.0.0.1:" + std::to_string(peer.port()) + "/d"},
                        {"provider", nullptr},
                        {"apiKey", "k"}}});
  const Line started = client.command("live_translation_start", request);
  ASSERT_TRUE(started.json.contains("ok")) << started.raw;
  ASSERT_EQ(peer.hold(1, 30s), 1) << desk.child().err_text();
  // Some audio is written, so that there is a recording to save.
  ASSERT_TRUE(client.wait_state("recording", 30s));
  ASSERT_TRUE(poll_until(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(desk_recordings_dir(dir_.path()) / "q1" / "master.wav", ec);
        return !ec && size > 44 + 48000 * 2 / 5;
      },
      30s));
  if (c.stop_first) {
    EXPECT_EQ(client.ok("live_translation_stop"), Json(nullptr));
    ASSERT_TRUE(
        client.wait_live([](const Json& p) { return p.value("type", "") == "completed"; }, 30s))
        << desk_log_text(app_data_of(dir_));
  }
  if (c.by_signal) {
    desk.child().signal(SIGTERM);
  } else {
    client.post("quit_app");
  }
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0));
  const std::string log = desk.child().err_text() + desk_log_text(app_data_of(dir_));
  EXPECT_NE(log.find("Live translation stream Mic opening cancelled (session=q1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("connect timed out"), std::string::npos) << log;
  EXPECT_EQ(log.find("threads still running"), std::string::npos) << log;
  EXPECT_EQ(log.find("was not saved before exit"), std::string::npos) << log;
  EXPECT_FALSE(stored_live_record(dir_.path(), "q1").is_null()) << log;
  EXPECT_EQ(peer.still_open(), 0);
}

INSTANTIATE_TEST_SUITE_P(Quits, LiveOpeningQuitTest,
                         ::testing::Values(LiveQuitCase{"SigtermWhileRecording", false, true},
                                           LiveQuitCase{"QuitAfterTheStop", true, false},
                                           LiveQuitCase{"SigtermAfterTheStop", true, true}),
                         [](const ::testing::TestParamInfo<LiveQuitCase>& info) {
                           return std::string(info.param.name);
                         });

// One network wait: what points it at the silent peer (`port`), and the
// commands that start it. `log` is what the log says of the wait's end when
// the wait says it at all.
struct NetworkWait {
  const char* name;
  std::function<Env(int port, const fs::path& dir)> env;
  std::vector<std::pair<std::string, Json>> commands;
  const char* log = nullptr;
};

// The open platform's REST answers, whose endpoint names a long connection
// on the silent peer.
std::unique_ptr<testing::HttpServer> feishu_rest(int port) {
  auto rest = std::move(testing::HttpServer::start().value());
  rest->route("/open-apis/auth/v3/tenant_access_token/internal",
              CannedResponse{.body = R"({"code":0,"tenant_access_token":"t-1","expire":7200})"});
  rest->route("/open-apis/bot/v3/info",
              CannedResponse{.body = R"({"code":0,"bot":{"open_id":"ou_bot"}})"});
  rest->route("/callback/ws/endpoint",
              CannedResponse{.body = R"({"code":0,"data":{"URL":"ws://127.0.0.1:)" +
                                     std::to_string(port) + R"(/ws?service_id=7"}})"});
  return rest;
}

std::string local_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

const Json kBot = {{"channel", "feishu"},
                   {"config", {{"appId", "cli_a"}, {"enabled", true}}},
                   {"secret", "sec-1"}};

std::vector<NetworkWait> network_waits() {
  std::vector<NetworkWait> waits;
  waits.push_back({"WebdavCheck",
                   [](int, const fs::path&) { return Env{}; },
                   {{"webdav_test_connection", Json::object()}}});
  waits.push_back(
      {"NoteSync",
       [](int, const fs::path&) { return Env{}; },
       {{"inspiration_cloud_bind", Json::object()}, {"inspiration_cloud_sync", {{"token", "t"}}}}});
  waits.push_back({"UpdateCheck",
                   [](int port, const fs::path&) {
                     return Env{{"KAVRO_UPDATE_BASE_URL", local_url(port, "")}};
                   },
                   {{"plugin:updater|check", Json::object()}}});
  waits.push_back({"AttachmentFetch",
                   [](int, const fs::path&) { return Env{}; },
                   {{"attachment_text", Json::object()}}});
  waits.push_back({"ZoziZizerRelay",
                   [](int port, const fs::path&) {
                     return Env{
                         {"KAVRO_ZOZIZIZER_HOSTS", "www.zz.test,zz.test,zz2.test,zz3.test"},
                         {"KAVRO_ZOZIZIZER_CONNECT_TO", "127.0.0.1:" + std::to_string(port)}};
                   },
                   {{"zozizizer_openapi",
                     {{"req", {{"path", "/me"}, {"method", "GET"}, {"accessToken", "t"}}}}}}});
  waits.push_back(
      {"ZoziZizerAgentStream",
       [](int port, const fs::path&) {
         return Env{{"KAVRO_ZOZIZIZER_HOSTS", "www.zz.test,zz.test,zz2.test,zz3.test"},
                    {"KAVRO_ZOZIZIZER_CONNECT_TO", "127.0.0.1:" + std::to_string(port)}};
       },
       {{"zozizizer_acp_open",
         {{"url", "https://acp.zz.test/acp"}, {"token", "t"}, {"onEvent", "__CHANNEL__:42"}}}}});
  waits.push_back(
      {"ModelDownload",
       [](int port, const fs::path& dir) {
         // whisper-cli must be there for a Whisper model to be fetched.
         fs::create_directories(dir / "bin");
         std::ofstream(dir / "bin" / "whisper-cli") << "#!/bin/sh\nexit 0\n";
         fs::permissions(dir / "bin" / "whisper-cli", fs::perms::owner_all);
         return Env{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                    {"KAVRO_MODEL_HUB_URL", local_url(port, "")},
                    {"KAVRO_MODEL_MIRROR_URL", local_url(port, "")},
                    {"KAVRO_REGION_PROBE_PRIMARY_URL", local_url(port, "/geo")},
                    {"KAVRO_REGION_PROBE_SECONDARY_URL", local_url(port, "/geo")}};
       },
       {{"local_stt_download_model", {{"provider", "whisper"}, {"modelId", "small-q5_1"}}}}});
  waits.push_back({"BotRequest",
                   [](int port, const fs::path&) {
                     return Env{{"KAVRO_FEISHU_BASE_URL", local_url(port, "")}};
                   },
                   {{"bot_config_save", kBot}}});
  waits.push_back({"BotLongConnection",
                   [](int, const fs::path&) { return Env{}; },  // set by the test
                   {{"bot_config_save", kBot}},
                   "[feishu-ws] dial failed: WebSocket opening cancelled"});
  return waits;
}

// Each argument that names the peer, filled in.
Json with_peer(const std::string& cmd, Json args, int port) {
  const Json webdav = {{"enabled", true},
                       {"url", local_url(port, "/dav")},
                       {"username", "user"},
                       {"remotePath", "Shared"}};
  if (cmd == "webdav_test_connection") return Json{{"config", webdav}, {"password", "secret"}};
  if (cmd == "inspiration_cloud_bind")
    return Json{{"userId", "u1"}, {"apiBase", local_url(port, "")}};
  if (cmd == "attachment_text") return Json{{"url", local_url(port, "/notes.txt")}};
  return args;
}

class NetworkWaitQuitTest : public ::testing::TestWithParam<std::tuple<size_t, bool>> {
 protected:
  testing::TempDir dir_;
};

// The same shape for every wait: the peer holds the wait's connection, the
// program is asked to end (quit_app, or SIGTERM), and it ends with exit code
// 0, every thread joined and the peer's connection closed.
TEST_P(NetworkWaitQuitTest, AQuitEndsTheWaitOnASilentPeer) {
  const NetworkWait wait = network_waits()[std::get<0>(GetParam())];
  const bool by_signal = std::get<1>(GetParam());
  SilentTcpServer peer;
  ASSERT_TRUE(peer.ok());
  Env env = wait.env(peer.port(), dir_.path());
  std::unique_ptr<testing::HttpServer> rest;
  if (std::string(wait.name) == "BotLongConnection") {
    rest = feishu_rest(peer.port());
    env["KAVRO_FEISHU_BASE_URL"] = rest->url("");
  }
  LiveDesk desk(dir_, env);
  ASSERT_TRUE(desk.connect());
  RawControlClient& client = desk.client();
  for (const auto& [cmd, args] : wait.commands) {
    if (cmd == "bot_config_save") {
      // The secret store opens during start-up, after the socket answers.
      ASSERT_TRUE(
          poll_until([&] { return client.command("feishu_config_get").json.contains("ok"); }, 30s));
    }
    client.post(cmd, with_peer(cmd, args, peer.port()));
  }
  ASSERT_EQ(peer.hold(1, 30s), 1) << desk.child().err_text();
  if (by_signal) {
    desk.child().signal(SIGTERM);
  } else {
    client.post("quit_app");
  }
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0));
  const std::string log = desk.child().err_text() + desk_log_text(app_data_of(dir_));
  EXPECT_EQ(log.find("threads still running"), std::string::npos) << log;
  if (wait.log != nullptr) {
    EXPECT_NE(log.find(wait.log), std::string::npos) << log;
  }
  EXPECT_EQ(peer.still_open(), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, NetworkWaitQuitTest,
                         ::testing::Combine(::testing::Range<size_t>(0, network_waits().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                           return std::string(network_waits()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "Sigterm" : "Quit");
                         });

}  // namespace
}  // namespace kavro::shell::test
