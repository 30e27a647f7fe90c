// shell/voice_note_test_support.h
// A spoken voice clip end to end, for the desk tests that run the real
// capture program and pocketsphinx behind whisper's command line: flite
// speaks a sentence into the file the capture program plays as its
// microphone, and the desk records it as a note's clip and transcribes it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "shell/live_session_test_support.h"

namespace kavro::shell::test {

inline constexpr char kSpokenSentence[] =
    "Please send your comments about the report by Friday afternoon.";

// Speaks `sentence` into <dir>/mic.wav (48 kHz mono, with a second of
// silence after it). Answers how long the speech lasts in ms, or nothing
// when flite or ffmpeg failed.
inline std::optional<double> speak_into_mic_file(const fs::path& dir,
                                                 const std::string& sentence) {
  auto run = [](std::vector<std::string> argv) {
    ProcessOptions p;
    p.argv = std::move(argv);
    Result<ProcessOutput> out = run_process(p);
    return out.ok() && out->status.success();
  };
  testing::write_file(dir / "speech.txt", sentence);
  if (!run({"flite", "-voice", "rms", "-f", (dir / "speech.txt").string(), "-o",
            (dir / "speech-raw.wav").string()}) ||
      !run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "speech-raw.wav").string(), "-af",
            "apad=pad_dur=1", "-ar", "48000", "-ac", "1", (dir / "mic.wav").string()})) {
    return std::nullopt;
  }
  return static_cast<double>(fs::file_size(dir / "mic.wav") - 44) / 96.0;
}

// Records a clip until `speech_ms` of it came in, keeps it as a note with
// the text "Reminder" and transcribes it. Answers the transcribed note; a
// step that fails is reported as a test failure and answers null.
inline Json record_and_transcribe_voice_note(RawControlClient& c, double speech_ms) {
  if (!c.ok("inspiration_voice_start").contains("captureId")) return Json();
  const bool heard = c.wait_event(
                          "inspiration-voice-event",
                          [speech_ms](const Json& p) {
                            return p.value("type", "") == "levels" &&
                                   p.value("elapsedMs", 0.0) >= speech_ms;
                          },
                          std::chrono::seconds(60))
                         .has_value();
  EXPECT_TRUE(heard) << "the clip never reached the end of the speech";
  if (!heard) return Json();
  const Json stopped = c.ok("inspiration_voice_stop");
  const Json saved =
      c.ok("inspiration_save", {{"inspiration",
                                 {{"text", "Reminder"},
                                  {"pendingAudioPath", stopped["audioPath"]},
                                  {"pendingAudioDurationMs", stopped["durationMs"]}}}});
  const std::string id = saved.value("id", "");
  EXPECT_FALSE(id.empty()) << saved.dump();
  if (id.empty()) return Json();
  return c.ok("inspiration_transcribe", {{"id", id}});
}

}  // namespace kavro::shell::test
