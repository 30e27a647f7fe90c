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
  test::Xvfb server(*testing::find_program("Xvfb"), dir);
  ASSERT_FALSE(server.display().empty()) << testing::read_file(dir / "xvfb.err");
  test::write_tone_wav(dir / "mic.wav", 1000, 0.25, 40);
  test::write_tone_wav(dir / "system.wav", 500, 0.5, 40, 48000, 2);

  test::Env env = test::private_env(dir);
  env["DISPLAY"] = server.display();
  env["SONOTAP_INPUT"] = "file";
  env["SONOTAP_MIC_FILE"] = (dir / "mic.wav").string();
  env["SONOTAP_SYSTEM_FILE"] = (dir / "system.wav").string();
  const auto socket = dir / "control.sock";
  test::Child desk(test::desk_binary(), {"--control-socket", socket.string()}, env, dir / "desk");
  ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();
  ASSERT_TRUE(test::page_shows(client, "document.getElementById('live-state').textContent", "idle"))
      << desk.err_text();

  test::eval(client, "document.getElementById('record').click(); null");
  ASSERT_TRUE(
      test::page_shows(client, "document.getElementById('live-state').textContent", "recording"))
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

  if (std::optional<std::filesystem::path> import = testing::find_program("import")) {
    const auto shot = dir / "live-recording.png";
    test::Child capture(*import, {"-window", "root", shot.string()},
                        {{"DISPLAY", server.display()}}, dir / "import");
    capture.wait_exit(60s);
    std::cout << "screenshot: " << shot.string() << std::endl;
    if (const char* keep = std::getenv("KAVRO_SCREENSHOT_DIR")) {
      std::error_code ec;
      std::filesystem::copy_file(shot, std::filesystem::path(keep) / "live-recording.png",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  } else if (testing::running_under_ci()) {
    ADD_FAILURE() << "ImageMagick's import is missing (install the imagemagick package)";
  }

  test::eval(client, "document.getElementById('stop').click(); null");
  EXPECT_TRUE(
      test::page_shows(client, "document.getElementById('live-state').textContent", "idle"));
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
