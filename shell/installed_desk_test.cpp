// shell/installed_desk_test.cpp
// The program as `cmake --install` leaves it, run the way a user runs it:
// installed into a temporary prefix and started from there headless, with no
// KAVRO_RESOURCE_DIR, it finds its private files from its own path. It
// records a mic+system session to "completed", re-processes it, records a
// voice note and transcribes it with a real recogniser (pocketsphinx behind
// whisper-cli's command line); without the capture program it says so and
// where it looked.
#include <gtest/gtest.h>

#include <set>

#include "base/process.h"
#include "shell/live_session_test_support.h"
#include "shell/local_stt_test_support.h"
#include "shell/spoken_words_test_support.h"
#include "shell/voice_note_test_support.h"
#include "testing/require_tools.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

bool run(std::vector<std::string> argv, std::string* err = nullptr) {
  ProcessOptions p;
  p.argv = std::move(argv);
  p.timeout = 60s;
  Result<ProcessOutput> out = run_process(p);
  if (err) *err = out.ok() ? out->stderr_text : out.error();
  return out.ok() && out->status.success();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
  return out;
}

// The installed kavro-desk, headless, with nothing that points it at the
// build tree.
LiveDesk installed_desk(const fs::path& prefix, const testing::TempDir& dir,
                        const std::string& name, Env extra) {
  extra["KAVRO_RESOURCE_DIR"] = std::nullopt;
  return LiveDesk(prefix / "bin" / "kavro-desk", dir, extra, name);
}

TEST(InstalledDesk, RecordsReprocessesTakesAVoiceNoteAndTranscribesIt) {
  KAVRO_REQUIRE_PROGRAMS("cmake", "flite", "pocketsphinx_continuous", "ffmpeg", "ffprobe");
  testing::TempDir dir;
  const fs::path prefix = dir / "prefix";
  std::string err;
  ASSERT_TRUE(run({"cmake", "--install", KAVRO_BINARY_DIR, "--prefix", prefix.string()}, &err))
      << err;
  // The user's bin/ holds the program alone; its private files sit in a
  // folder of its own.
  EXPECT_EQ(names_in(prefix / "bin"), std::set<std::string>{"kavro-desk"});
  const fs::path private_dir = prefix / "lib" / "kavro";
  for (const char* file : {"sonotap", "kavro_gtk.so", "build-info", "bridge_args.py"}) {
    EXPECT_TRUE(fs::is_regular_file(private_dir / file)) << file;
  }

  // A mic+system session of the synthetic input, stopped, saved and
  // processed again by the installed capture program.
  const fs::path data = dir / "home" / "data" / "com.kavro.tolvimark";
  {
    LiveDesk desk = installed_desk(prefix, dir, "session", {{"SONOTAP_INPUT", "synthetic"}});
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    const Line started =
        c.command("live_translation_start", start_request("s1", {"mic", "system"}));
    ASSERT_TRUE(started.json.contains("ok")) << started.raw;
    ASSERT_TRUE(c.wait_state("recording", 30s)) << desk.child().err_text();
    const fs::path folder = data / "live-translations" / "recovery" / "s1";
    ASSERT_TRUE(poll_until([&] {
      std::error_code ec;
      return fs::file_size(folder / "master.wav", ec) >= 44 + 48000 * 2 * 2 && !ec;
    }));
    EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
    ASSERT_TRUE(c.wait_state("idle", 30s));
    std::optional<Line> done = c.wait_live(
        [](const Json& p) {
          const std::string type = p.value("type", "");
          return type != "state" && type != "levels";
        },
        30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->json["payload"]["type"], "completed") << done->raw;
    EXPECT_TRUE(fs::exists(folder / "tracks.json"));

    fs::remove(folder / "tracks.json");  // re-processing writes it again
    const Json updated = c.ok("live_translation_reprocess", {{"sessionId", "s1"}});
    EXPECT_EQ(updated["error"], nullptr) << updated;
    EXPECT_TRUE(updated["trackManifest"].is_object()) << updated;
    EXPECT_TRUE(fs::exists(folder / "tracks.json"));
  }

  // A voice note of spoken words, transcribed by the recogniser.
  const std::optional<double> speech_ms = speak_into_mic_file(dir.path(), kSpokenSentence);
  ASSERT_TRUE(speech_ms.has_value());
  ASSERT_TRUE(install_local_stt(data, fs::path(KAVRO_WHISPER_SHIM)));
  {
    LiveDesk desk = installed_desk(
        prefix, dir, "note",
        {{"SONOTAP_INPUT", "file"}, {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()}});
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    const Json note = record_and_transcribe_voice_note(c, *speech_ms);
    ASSERT_TRUE(note.is_object());
    EXPECT_EQ(note["transcriptStatus"], "completed") << note.dump();
    const std::vector<std::string> expected = words_of(kSpokenSentence);
    const size_t found = in_order(expected, words_of(note.value("transcript", "")));
    EXPECT_GE(found * 10, expected.size() * 8)
        << found << " of " << expected.size() << ": " << note["transcript"];
  }

  // Without its capture program, the installed program says what is missing
  // and where it looked.
  fs::rename(private_dir / "sonotap", dir / "sonotap-aside");
  LiveDesk desk = installed_desk(prefix, dir, "missing", {{"SONOTAP_INPUT", "synthetic"}});
  ASSERT_TRUE(desk.connect()) << desk.child().err_text();
  EXPECT_EQ(desk.client().err("live_translation_permissions"),
            "The capture program sonotap was not found in " + fs::canonical(private_dir).string());
}

}  // namespace
}  // namespace kavro::shell::test
