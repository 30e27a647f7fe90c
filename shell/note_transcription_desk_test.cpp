// shell/note_transcription_desk_test.cpp
// A voice clip transcribed for real in kavro-desk over its control socket:
// speech made by flite plays as the microphone of the real capture program
// (file input, a private audio server), the clip is saved as a note, and
// `inspiration_transcribe` runs it through pocketsphinx behind whisper's
// command line. The words must come back into the note. And which model a
// clip runs by the default settings and the downloaded models (the fake
// whisper sidecar, a tone as the clip).
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <iostream>

#include "base/process.h"
#include "models/engine_config.h"
#include "shell/desktop_app_test_fixture.h"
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

// The default settings' model runs, or the note is "unavailable" with the
// reason: a downloaded model never stands in for the default's.
TEST(NoteTranscriptionDesk, AClipRunsTheDefaultsModelOrIsUnavailable) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  testing::TempDir dir;
  std::optional<LocalSttHome> home = local_stt_home(dir, fs::path(KAVRO_FAKE_STT_SIDECAR));
  ASSERT_TRUE(home);
  ProcessOptions tone;
  tone.argv = {"ffmpeg",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=440:duration=2",
               "-ar",
               "48000",
               (dir / "clip.wav").string()};
  ASSERT_TRUE(run_process(tone)->status.success());
  const fs::path socket = dir / "control.sock";
  Child desk(desk_binary(), {"--headless", "--control-socket", socket.string()}, home->env,
             dir / "desk");
  ControlClient c;
  ASSERT_TRUE(c.connect(socket)) << desk.err_text();
  auto ok = [&](const std::string& cmd, Json args) {
    const Json answer = c.command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  };
  const Json note = ok("inspiration_save", {{"inspiration",
                                             {{"text", "tone"},
                                              {"pendingAudioPath", (dir / "clip.wav").string()},
                                              {"pendingAudioDurationMs", 2000}}}});
  ASSERT_TRUE(note.contains("id")) << note.dump();

  struct Case {
    const char* name;
    Json config;                          // what the page saves as the settings
    std::vector<std::string> downloaded;  // Whisper models on disk
    std::string runs;                     // the model that runs; empty: unavailable
  };
  const Json small = {{"provider", "whisper"}, {"model", "small-q5_1"}};
  const Json medium = {{"provider", "whisper"}, {"model", "medium-q5_0"}};
  const Case cases[] = {
      {"the default's model installed", {{"default", small}}, {"small-q5_1"}, "small-q5_1"},
      {"the default's model beside another",
       {{"default", medium}},
       {"small-q5_1", "medium-q5_0"},
       "medium-q5_0"},
      {"no settings: the default's model missing, small installed",
       Json::object(),
       {"small-q5_1"},
       ""},
      {"the default medium missing, small installed", {{"default", medium}}, {"small-q5_1"}, ""},
  };
  const fs::path models = home->data / "local-asr-models" / "whisper";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ok("local_stt_config_save", {{"config", k.config}});
    fs::remove_all(models);
    for (const std::string& id : k.downloaded) {
      testing::write_file(models / id / ("ggml-" + id + ".bin"), "m");
    }
    fs::remove(home->runtime / "whisper.argv");
    const Json done = ok("inspiration_transcribe", {{"id", note["id"]}});
    if (!k.runs.empty()) {
      EXPECT_EQ(done["transcriptStatus"], "completed") << done.dump();
      EXPECT_EQ(done["transcriptError"], nullptr);
      EXPECT_EQ(done["transcript"], "hello world");
      const std::string argv = testing::read_file(home->runtime / "whisper.argv");
      EXPECT_NE(argv.find((models / k.runs / ("ggml-" + k.runs + ".bin")).string()),
                std::string::npos)
          << argv;
    } else {
      EXPECT_EQ(done["transcriptStatus"], "unavailable") << done.dump();
      EXPECT_EQ(done["transcriptError"], "本地 ASR 模型未安装，请先在设置中下载语音识别模型");
      EXPECT_FALSE(fs::exists(home->runtime / "whisper.argv")) << "no engine ran";
    }
    // The list shows what the command answered.
    const Json list = ok("inspiration_list", Json::object());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["transcriptStatus"], done["transcriptStatus"]);
  }
  desk.signal(SIGTERM);
  EXPECT_TRUE(desk.wait_exit(std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace kavro::shell::test
