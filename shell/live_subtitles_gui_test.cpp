// shell/live_subtitles_gui_test.cpp
// Live subtitles end to end under a private Xvfb: the real kavro-desk with
// its GTK windows, the real capture program on its file input, and one
// direct provider connection to a loopback peer that answers the first audio
// with bilingual results. The main page and the subtitles window must both
// get the segments and show them. The screenshot is left in the build folder
// (test-artefacts/live-subtitles.png; KAVRO_SCREENSHOT_DIR keeps a copy).
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "shell/desktop_gui_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "testing/require_tools.h"
#include "testing/websocket_server.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::ControlClient;
using testing::WsAction;
using testing::WsReceived;

struct Line {
  const char* spoken;
  const char* translated;
};
constexpr Line kLines[] = {
    {"Good morning, let us review the quarterly budget.", "早上好，我们来回顾一下季度预算。"},
    {"The new login page shipped on Tuesday.", "新的登录页面已于周二上线。"},
    {"Please send your comments by Friday afternoon.", "请在周五下午之前发送您的意见。"},
};

// The peer's answer to the first audio frame: each line heard in part, then
// recognised, then translated, in the direct provider's JSON.
std::vector<WsAction> bilingual_results() {
  std::vector<WsAction> out;
  int n = 0;
  for (const Line& line : kLines) {
    ++n;
    const Json span = {{"streamId", "s" + std::to_string(n)},
                       {"startTs", 2500 * (n - 1) + 100},
                       {"endTs", 2500 * n}};
    Json partial = span;
    partial["method"] = "recognizedTempResult";
    partial["asr"] = std::string(line.spoken).substr(0, 12);
    out.push_back(WsAction::text(partial.dump()));
    Json recognized = span;
    recognized["method"] = "recognizedResult";
    recognized["asr"] = line.spoken;
    Json translated = span;
    translated["method"] = "translatedResult";
    translated["trans"] = line.translated;
    out.push_back(WsAction::text(recognized.dump()));
    out.push_back(WsAction::text(translated.dump()));
  }
  return out;
}

// A script that is true once the window's document holds every line.
std::string shows_every_line() {
  std::string script = "(() => { const t = document.body.textContent; return ";
  for (const Line& line : kLines) {
    script += "t.includes(" + Json(line.spoken).dump() + ") && t.includes(" +
              Json(line.translated).dump() + ") && ";
  }
  return script + "true; })()";
}

TEST(LiveSubtitlesGui, APeersBilingualResultsReachTheMainPageAndTheSubtitlesWindow) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::write_tone_wav(dir / "mic.wav", 1000, 0.25, 40);

  auto peer = testing::WebSocketServer::start();
  ASSERT_TRUE(peer.ok()) << peer.status().message();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  (*peer)->on_frame([answered](const WsReceived& f) {
    if (f.kind != WsReceived::Kind::kBinary || answered->exchange(true)) {
      return std::vector<WsAction>{};
    }
    return bilingual_results();
  });

  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start({{"SONOTAP_INPUT", "file"},
                              {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()},
                              {"KAVRO_AEC", std::nullopt}}));
  test::Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  ASSERT_TRUE(test::page_shows(client, "document.body.dataset.window || ''", "main"))
      << desk.err_text();

  // The main page notes every segment it is sent, through the bridge's own
  // listener, whatever it draws.
  ASSERT_EQ(eval_in(client, "main", R"((() => {
      window.__segmentsSeen = [];
      window.__KAVRO__.listen('live-translation-event', ({ payload: p }) => {
        const note = (s) => window.__segmentsSeen.push(s.recognizedText + '|' + s.translatedText);
        if (p && p.type === 'segment') note(p.segment);
        if (p && p.type === 'segments') p.segments.forEach(note);
      });
      return true;
    })())"),
            Json(true));
  // The subtitles window is open before the session, as a user would have it.
  EXPECT_EQ(client.command("live_translation_show_subtitles", {{"show", true}})["ok"],
            Json(nullptr));
  ASSERT_TRUE(test::poll_until([&] {
    return eval_in(client, "live-subtitles", "document.body.dataset.window || ''") ==
           "live-subtitles";
  }));

  Json request = test::start_request("v1", {"mic"});
  request["request"]["connections"] = Json::array({{{"source", "mic"},
                                                    {"url", (*peer)->url("/d")},
                                                    {"provider", nullptr},
                                                    {"apiKey", "sk-gui-subtitles"}}});
  Json started = client.command("live_translation_start", request);
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  // Both pages show all three lines, spoken text and translation.
  EXPECT_TRUE(test::poll_until(
      [&] { return eval_in(client, "live-subtitles", shows_every_line()) == Json(true); }, 60s))
      << eval_in(client, "live-subtitles", "document.body.textContent");
  EXPECT_TRUE(test::poll_until(
      [&] { return eval_in(client, "main", shows_every_line()) == Json(true); }, 30s))
      << eval_in(client, "main", "document.body.textContent");
  const Json seen = eval_in(client, "main", "window.__segmentsSeen");
  for (const Line& line : kLines) {
    const std::string both = std::string(line.spoken) + "|" + line.translated;
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json(both)), seen.end()) << seen.dump();
  }

  for (const char* window : {"live-subtitles", "main"}) {
    EXPECT_TRUE(test::painted(client, window)) << window;
  }
  const auto artefacts = std::filesystem::path(KAVRO_BINARY_DIR) / "test-artefacts";
  std::filesystem::create_directories(artefacts);
  test::take_screenshot(windowed.display(), artefacts / "live-subtitles.png", dir);

  EXPECT_EQ(client.command("live_translation_stop")["ok"], Json(nullptr));
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
