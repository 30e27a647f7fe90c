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
#include "shell/voice_note_test_support.h"
#include "store/stt_lookup.h"
#include "testing/pulse_server.h"
#include "testing/require_tools.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

TEST(NoteTranscriptionDesk, ARecordedClipComesBackAsTheNotesTranscript) {
  KAVRO_REQUIRE_PULSE();
  KAVRO_REQUIRE_PROGRAMS("flite", "pocketsphinx_continuous", "ffmpeg", "ffprobe");
  testing::TempDir dir;
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();

  // The speech, as the microphone's file.
  const std::optional<double> speech_ms = speak_into_mic_file(dir.path(), kSpokenSentence);
  ASSERT_TRUE(speech_ms.has_value());

  // The engine: pocketsphinx behind whisper's command line, in the runtime.
  const fs::path data = dir / "home" / "data" / "com.kavro.tolvimark";
  ASSERT_TRUE(install_local_stt(data, fs::path(KAVRO_WHISPER_SHIM)));

  const Env env = with_pulse_client(
      {{"SONOTAP_INPUT", "file"}, {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()}}, **pulse);
  LiveDesk desk(dir, env);
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();

  // Record the whole sentence, keep it as a note, and transcribe it.
  const Json note = record_and_transcribe_voice_note(c, *speech_ms);
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note["transcriptStatus"], "completed") << note.dump();
  EXPECT_EQ(note["transcriptError"], nullptr);
  std::cout << "transcript: " << note.value("transcript", "") << std::endl;
  const std::vector<std::string> expected = words_of(kSpokenSentence);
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
