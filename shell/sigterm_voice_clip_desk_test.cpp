// shell/sigterm_voice_clip_desk_test.cpp
// A voice clip in the real kavro-desk (the real capture program on its file
// input, a private audio server so that the microphone counts as granted)
// when a SIGTERM comes while the main thread is held, as a toolkit waiting on
// a session bus that never answers holds it: the program still ends with
// code 0, and the clip's capture program, asked to end, leaves its tracks
// whole.
#include <gtest/gtest.h>
#include <signal.h>

#include "audio/wav_inspect.h"
#include "shell/live_session_test_support.h"
#include "testing/process_table.h"
#include "testing/pulse_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
namespace wav = audio_contract::wav;

TEST(SigtermVoiceClipDesk, WithTheMainThreadHeldTheClipsTracksAreLeftWhole) {
  KAVRO_REQUIRE_PULSE();
  testing::TempDir dir;
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  LiveDesk desk(dir, tone_microphone_env(dir.path(), **pulse));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const std::string id = c.ok("inspiration_voice_start").value("captureId", "");
  ASSERT_FALSE(id.empty());
  // Past a second of the tone, so the tracks hold audio.
  ASSERT_TRUE(c.wait_event(
      "inspiration-voice-event",
      [](const Json& p) {
        return p.value("type", "") == "levels" && p.value("elapsedMs", 0) >= 1000;
      },
      40s));
  const std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(c.seam("hold_main_thread").json.value("ok", Json("<not ok>")), Json(nullptr));

  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0)) << desk.child().err_text();
  const fs::path data = desk_data_dir(dir.path());
  // A child process of the program's writes the line: it may land just after
  // the program has gone.
  EXPECT_TRUE(poll_until([&] {
    return desk_log_text(data).find("Asked the voice clip's capture program to end (SIGTERM)") !=
           std::string::npos;
  })) << desk_log_text(data);
  // Whoever adopted the capture program may reap it late: its exit counts.
  ASSERT_TRUE(poll_until(
      [&] {
        const std::optional<testing::ProcessEntry> entry = testing::process_entry(children[0]);
        return !entry || entry->state == 'Z';
      },
      30s));
  int tracks = 0;
  for (const auto& entry : fs::directory_iterator(data / "inspirations" / id)) {
    if (entry.path().extension() != ".wav") continue;
    ++tracks;
    Result<wav::WavInfo> info = wav::inspect(entry.path());
    ASSERT_TRUE(info.ok()) << entry.path() << ": " << info.error();
    EXPECT_EQ(info->declared_data_len, info->data_len) << entry.path();
    // The clip records the microphone alone: its system track stays empty.
    if (entry.path().filename() == "master.wav") {
      EXPECT_GT(info->data_len, 0u);
    }
  }
  EXPECT_GT(tracks, 0);
}

}  // namespace
}  // namespace kavro::shell::test
