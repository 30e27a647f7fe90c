// shell/live_session_gui_test.cpp
// The page's live recording under a private Xvfb: its Record button starts
// a session on the real capture program (file input), the page shows the
// state, the running time and both level bars, and Stop ends it. Leaves a
// screenshot for reviewers (KAVRO_SCREENSHOT_DIR keeps a copy).
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "shell/desktop_gui_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::ControlClient;

TEST(LivePage, RecordButtonStartsASessionAndShowsStateAndLevels) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::write_tone_inputs(dir.path());
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start(test::tone_input_env(dir.path())));
  test::Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  ASSERT_TRUE(test::page_shows(client, "document.getElementById('live-state').textContent", "idle"))
      << desk.err_text();

  // The page's script has wired its buttons once it has marked the window.
  ASSERT_TRUE(test::page_shows(client, "document.body.dataset.window || ''", "main"));
  test::eval(client, "document.getElementById('record').click(); null");
  ASSERT_TRUE(
      test::page_shows(client, "document.getElementById('live-state').textContent", "recording"))
      << "page error: " << test::eval(client, "document.getElementById('live-error').textContent")
      << "\nstate: " << client.command("live_translation_state").dump() << "\n"
      << desk.err_text();
  // Both bars move and the clock runs.
  EXPECT_TRUE(
      test::page_shows(client,
                       "parseFloat(document.getElementById('system-level').style.width) > 10 && "
                       "parseFloat(document.getElementById('mic-level').style.width) > 10",
                       true));
  EXPECT_TRUE(test::page_shows(
      client, "document.getElementById('live-elapsed').textContent !== '0:00'", true));
  EXPECT_EQ(client.command("live_translation_state")["ok"]["state"], "recording");

  test::take_screenshot(windowed.display(), dir / "live-recording.png", dir);

  test::eval(client, "document.getElementById('stop').click(); null");
  EXPECT_TRUE(
      test::page_shows(client, "document.getElementById('live-state').textContent", "idle"));
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
