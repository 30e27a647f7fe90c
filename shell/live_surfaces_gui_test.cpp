// shell/live_surfaces_gui_test.cpp
// The recording island and the subtitles window as real GTK windows under a
// private Xvfb: the island sits at the top centre of the screen once `main`
// is hidden during a session, and the subtitles window shows a segment sent
// to the pages. Leaves a screenshot for reviewers (KAVRO_SCREENSHOT_DIR keeps
// a copy).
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

bool shows_in(ControlClient& client, const std::string& window, const std::string& script,
              const Json& expected) {
  return test::poll_until([&] { return eval_in(client, window, script) == expected; }, 30s);
}

TEST(LiveSurfacesGui, IslandAtTheTopCentreAndSubtitlesShowASegment) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::write_tone_inputs(dir.path());
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start(test::tone_input_env(dir.path())));
  test::Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  ASSERT_TRUE(test::page_shows(client, "document.body.dataset.window || ''", "main"))
      << desk.err_text();

  Json started = client.command("live_translation_start", test::start_request("g1", {"system"}));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(client.command("live_translation_hide_main")["ok"], Json(nullptr));
  // The island's page shows its face and the running session.
  ASSERT_TRUE(shows_in(client, "recording-island", "document.body.dataset.window || ''",
                       "recording-island"))
      << desk.err_text();
  EXPECT_TRUE(shows_in(client, "recording-island",
                       "document.getElementById('island-state').textContent", "Recording"));
  // 1280 wide: (1280 - 280) / 2 = 500, 4 below the top; grown to 44.
  EXPECT_TRUE(shows_in(client, "recording-island",
                       "[window.screenX, window.screenY, window.innerWidth, window.innerHeight]",
                       Json::array({500, 4, 280, 44})))
      << eval_in(client, "recording-island",
                 "[window.screenX, window.screenY, window.innerWidth, window.innerHeight]")
             .dump();

  // The subtitles window shows what the pages are sent.
  EXPECT_EQ(client.command("live_translation_show_subtitles", {{"show", true}})["ok"],
            Json(nullptr));
  ASSERT_TRUE(
      shows_in(client, "live-subtitles", "document.body.dataset.window || ''", "live-subtitles"));
  const Json segment = {{"id", "g1:1:System:s1:0b6f2f43-8c1e-4d5e-9a2b-7f3c4d5e6f70"},
                        {"sessionId", "g1"},
                        {"epoch", 1},
                        {"source", "system"},
                        {"recognizedText", "Shall we begin with the quarterly numbers?"},
                        {"translatedText", "我们从季度数据开始好吗？"},
                        {"startMs", 1200},
                        {"endMs", 3400},
                        {"isFinal", true},
                        {"providerStreamId", "s1"},
                        {"taskId", nullptr},
                        {"echoOf", nullptr},
                        {"speaker", nullptr}};
  ASSERT_TRUE(client
                  .seam("emit", {{"event", "live-translation-event"},
                                 {"payload", {{"type", "segment"}, {"segment", segment}}}})
                  .contains("ok"));
  EXPECT_TRUE(shows_in(client, "live-subtitles",
                       "document.querySelector('#subtitle-lines .spoken')?.textContent || ''",
                       "Shall we begin with the quarterly numbers?"));
  EXPECT_TRUE(shows_in(client, "live-subtitles",
                       "document.querySelector('#subtitle-lines .translated')?.textContent || ''",
                       "我们从季度数据开始好吗？"));

  for (const char* window : {"recording-island", "live-subtitles"}) {
    EXPECT_TRUE(test::painted(client, window)) << window;
  }
  test::take_screenshot(windowed.display(), dir / "live-surfaces.png", dir);

  client.command("live_translation_stop");
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
