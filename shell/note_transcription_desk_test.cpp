// shell/note_transcription_desk_test.cpp
// A voice clip transcribed for real in kavro-desk over its control socket:
// speech made by flite plays as the microphone of the real capture program
// (file input, a private audio server), the clip is saved as a note, and
// `inspiration_transcribe` runs it through pocketsphinx behind whisper's
// command line. The words must come back into the note.
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>

#include "base/process.h"
#include "models/engine_config.h"
#include "shell/live_session_test_support.h"
#include "shell/local_stt_test_support.h"
#include "shell/spoken_words_test_support.h"
#include "store/stt_lookup.h"
#include "testing/pulse_server.h"
#include "testing/require_tools.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSentence[] = "Please send your comments about the report by Friday afternoon.";

bool run(std::vector<std::string> argv) {
  ProcessOptions p;
  p.argv = std::move(argv);
  Result<ProcessOutput> out = run_process(p);
  return out.ok() && out->status.success();
}

TEST(NoteTranscriptionDesk, ARecordedClipComesBackAsTheNotesTranscript) {
  KAVRO_REQUIRE_PULSE();
  KAVRO_REQUIRE_PROGRAMS("flite", "pocketsphinx_continuous", "ffmpeg", "ffprobe");
  testing::TempDir dir;
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();

  // The speech, as the microphone's file (48 kHz mono).
  testing::write_file(dir / "speech.txt", kSentence);
  ASSERT_TRUE(run({"flite", "-voice", "rms", "-f", (dir / "speech.txt").string(), "-o",
                   (dir / "speech-raw.wav").string()}));
  ASSERT_TRUE(run({"ffmpeg", "-v", "error", "-y", "-i", (dir / "speech-raw.wav").string(), "-af",
                   "apad=pad_dur=1", "-ar", "48000", "-ac", "1", (dir / "mic.wav").string()}));
  const double speech_ms = static_cast<double>(fs::file_size(dir / "mic.wav") - 44) / 96.0;

  // The engine: pocketsphinx behind whisper's command line, in the runtime.
  const fs::path data = dir / "home" / "data" / "com.kavro.tolvimark";
  ASSERT_TRUE(install_local_stt(data, fs::path(KAVRO_WHISPER_SHIM)));

  const Env env = with_pulse_client(
      {{"SONOTAP_INPUT", "file"}, {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()}}, **pulse);
  LiveDesk desk(dir, env);
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();

  // Record the whole sentence, then keep it as a note.
  ASSERT_TRUE(c.ok("inspiration_voice_start").contains("captureId"));
  ASSERT_TRUE(c.wait_event(
      "inspiration-voice-event",
      [speech_ms](const Json& p) {
        return p.value("type", "") == "levels" && p.value("elapsedMs", 0.0) >= speech_ms;
      },
      60s));
  const Json stopped = c.ok("inspiration_voice_stop");
  const Json saved =
      c.ok("inspiration_save", {{"inspiration",
                                 {{"text", "Reminder"},
                                  {"pendingAudioPath", stopped["audioPath"]},
                                  {"pendingAudioDurationMs", stopped["durationMs"]}}}});
  const std::string id = saved.value("id", "");
  ASSERT_FALSE(id.empty()) << saved.dump();

  const Json note = c.ok("inspiration_transcribe", {{"id", id}});
  EXPECT_EQ(note["transcriptStatus"], "completed") << note.dump();
  EXPECT_EQ(note["transcriptError"], nullptr);
  std::cout << "transcript: " << note.value("transcript", "") << std::endl;
  const std::vector<std::string> expected = words_of(kSentence);
  const size_t found = in_order(expected, words_of(note.value("transcript", "")));
  EXPECT_GE(found * 10, expected.size() * 8)
      << found << " of " << expected.size() << ": " << note["transcript"];
  // The list shows the stored note with its transcript.
  const Json list = c.ok("inspiration_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["transcript"], note["transcript"]);
  EXPECT_EQ(list[0]["text"], "Reminder");

  // A note without a clip is refused as the page would show it.
  const Json bare = c.ok("inspiration_save", {{"inspiration", {{"text", "no clip"}}}});
  EXPECT_EQ(c.err("inspiration_transcribe", {{"id", bare["id"]}}), "Inspiration has no audio");
}

}  // namespace
}  // namespace kavro::shell::test
