// shell/network_waits_desk_test.cpp
// The program's end while a network wait is held by a peer that takes the
// connection and never answers: the real kavro-desk (--headless) over its
// control socket. A quit (quit_app or SIGTERM) ends the program with exit
// code 0 and every thread joined, by cancelling the wait rather than waiting
// out its time limit, and a running recording is saved first.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "shell/live_session_test_support.h"
#include "testing/silent_tcp_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
using testing::SilentTcpServer;

// How the program is asked to end, and whether the recording was stopped
// before (quit_app is refused while a recording runs).
struct LiveQuitCase {
  const char* name;
  bool stop_first;
  bool by_signal;
};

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
  if (c.stop_first) {
    EXPECT_EQ(client.ok("live_translation_stop"), Json(nullptr));
    ASSERT_TRUE(client.wait_live(
        [](const Json& p) { return p.value("type", "") == "completed"; }, 30s))
        << desk.child().err_text();
  }
  if (c.by_signal) {
    desk.child().signal(SIGTERM);
  } else {
    client.post("quit_app");
  }
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0));
  const std::string log = desk.child().err_text();
  EXPECT_NE(log.find("Live translation stream Mic opening cancelled (session=q1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("connect timed out"), std::string::npos) << log;
  EXPECT_EQ(log.find("threads still running"), std::string::npos) << log;
  EXPECT_EQ(log.find("was not saved before exit"), std::string::npos) << log;
  EXPECT_FALSE(stored_live_record(dir_.path(), "q1").is_null());
  EXPECT_EQ(peer.still_open(), 0);
}

INSTANTIATE_TEST_SUITE_P(Quits, LiveOpeningQuitTest,
                         ::testing::Values(LiveQuitCase{"SigtermWhileRecording", false, true},
                                           LiveQuitCase{"QuitAfterTheStop", true, false},
                                           LiveQuitCase{"SigtermAfterTheStop", true, true}),
                         [](const ::testing::TestParamInfo<LiveQuitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavro::shell::test
