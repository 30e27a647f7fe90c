// shell/long_tests/live_session_long_test.cpp
// The silence watchdog at its real timings (over a minute): a silent
// microphone stops the session, not before 60 s, a session of system audio
// alone is never stopped for silence. Labelled "long" in CTest.
#include <gtest/gtest.h>

#include "shell/live_session_test_support.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

TEST(LiveSilenceLong, SilentMicrophoneStopsAfterAMinuteSystemAudioAloneNever) {
  testing::TempDir dir;
  write_tone_wav(dir / "silence.wav", 0, 0, 100);
  const Env files{{"SONOTAP_INPUT", "file"},
                  {"SONOTAP_MIC_FILE", (dir / "silence.wav").string()},
                  {"SONOTAP_SYSTEM_FILE", (dir / "silence.wav").string()}};
  testing::TempDir mic_dir, system_dir;
  LiveDesk mic(mic_dir, files);
  LiveDesk system(system_dir, files);
  ASSERT_TRUE(mic.connect());
  ASSERT_TRUE(system.connect());
  const auto asked_at = std::chrono::steady_clock::now();  // before the session's own start
  ASSERT_EQ(mic.client().ok("live_translation_start", start_request("m", {"mic"}))["state"],
            "connecting");
  ASSERT_EQ(system.client().ok("live_translation_start", start_request("s", {"system"}))["state"],
            "connecting");
  ASSERT_TRUE(mic.client().wait_state("recording", 20s));
  const auto recording_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(system.client().wait_state("recording", 20s));

  ASSERT_TRUE(mic.client().wait_state("stopping", 70s));
  // Not before 60 s of silence (the watchdog's ticks are stepped on fake time
  // in its own test).
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 60s);
  EXPECT_TRUE(mic.client().wait_state("idle", 20s));

  std::this_thread::sleep_until(recording_at + 75s);
  EXPECT_EQ(system.client().ok("live_translation_state")["state"], "recording");
  for (const Line& l : system.client().events()) {
    const Json& p = l.json["payload"];
    if (!p.is_object() || !p.contains("snapshot")) continue;
    EXPECT_NE(p["snapshot"].value("state", ""), "stopping");
  }
  system.client().ok("live_translation_stop");
}

}  // namespace
}  // namespace kavro::shell::test
