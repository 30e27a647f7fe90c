// shell/live_recording_gui_test.cpp
// The page after a live recording under a private Xvfb: once the session is
// stopped and saved, the page shows the completed recording and its <audio>
// element plays the playback file from its loopback address.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/desktop_gui_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::ControlClient;

TEST(LiveRecordingPage, StoppedRecordingIsShownAndPlays) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::write_tone_inputs(dir.path());
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start(test::tone_input_env(dir.path())));
  test::Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  ASSERT_TRUE(test::page_shows(client, "document.body.dataset.window || ''", "main"))
      << desk.err_text();

  test::eval(client, "document.getElementById('record').click(); null");
  ASSERT_TRUE(
      test::page_shows(client, "document.getElementById('live-state').textContent", "recording"))
      << desk.err_text();
  // Two seconds of sound captured (the capture program's own count).
  ASSERT_TRUE(test::page_shows(
      client, "!['0:00', '0:01'].includes(document.getElementById('live-elapsed').textContent)",
      true))
      << desk.err_text();
  test::eval(client, "document.getElementById('stop').click(); null");

  ASSERT_TRUE(test::page_shows(client, "!document.getElementById('live-completed').hidden", true))
      << "page error: " << test::eval(client, "document.getElementById('live-error').textContent")
      << "\n"
      << desk.err_text();
  const Json src = test::eval(client, "document.getElementById('live-playback').src");
  ASSERT_TRUE(src.is_string()) << src;
  EXPECT_EQ(src.get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << src;
  EXPECT_NE(src.get<std::string>().find("local%3Alive%3A"), std::string::npos) << src;

  test::eval(client, "document.getElementById('live-playback').play().catch(() => {}); null");
  EXPECT_TRUE(test::page_shows(
      client, "document.getElementById('live-playback').dataset.playing || ''", "yes"))
      << "media error: "
      << test::eval(client, "(document.getElementById('live-playback').error || {}).code || null");
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
