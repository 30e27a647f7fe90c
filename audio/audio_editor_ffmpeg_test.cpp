// audio/audio_editor_ffmpeg_test.cpp
// The four operations against the real ffmpeg and ffprobe (Debian's ffmpeg
// package, found through the companion lookup's search-path fallback), on
// fixtures made with sox and espeak-ng. Without those tools the tests fail
// when CI=true and are skipped otherwise.
#include <gtest/gtest.h>

#include <future>

#include "audio/audio_editor_files.h"
#include "audio/audio_editor_ops.h"
#include "audio/audio_editor_test_support.h"
#include "base/process.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::audio_editor {
namespace {
namespace fs = std::filesystem;
using kavro::testing::TempDir;
using test_support::child_processes;
using test_support::EventLog;

class EditorFfmpegTest : public ::testing::Test {
 protected:
  // Runs a fixture-making program; the test fails when it does.
  void make(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    Result<ProcessOutput> out = run_process(options);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out->status.success()) << options.argv[0] << ": " << out->stderr_text;
  }
  // A sine tone of `seconds` at `rate` Hz with `channels` channels.
  fs::path tone(const std::string& name, int seconds, int rate, int channels) {
    fs::path path = tmp_ / name;
    make({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
          path.string(), "synth", std::to_string(seconds), "sine", "440", "vol", "0.3"});
    return path;
  }
  double seconds_of(const fs::path& file) {
    std::optional<std::uint64_t> ms = editor_.probe_duration_ms(app_, file);
    EXPECT_TRUE(ms.has_value()) << file;
    return ms ? static_cast<double>(*ms) / 1000.0 : -1;
  }
  std::vector<fs::path> edits_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "data" / "audio-edits", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  TempDir tmp_;
  // No tools in the resource folder: the lookup falls back to the search path.
  AppPaths app_ = AppPaths::under(tmp_.path());
  SystemClock clock_;
  AudioEditor editor_{clock_};
};

TEST_F(EditorFfmpegTest, TheLookupFindsTheInstalledTools) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  EXPECT_EQ(editor_.status(app_), (Json{{"ffmpegAvailable", true}}));
  EXPECT_TRUE(stt::sidecar_path(app_, "ffprobe").ok());
}

TEST_F(EditorFfmpegTest, TrimKeepsTheSelection) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe", "sox");
  fs::path source = tone("tone.wav", 10, 16000, 1);
  EventLog log;
  Result<Json> record = trim(editor_, app_, log.sink(), {source.string(), 1.5, 4, "clip"});
  ASSERT_TRUE(record.ok()) << record.error();
  fs::path out = (*record)["sourcePath"].get<std::string>();
  EXPECT_NEAR(seconds_of(out), 2.5, 0.1);
  EXPECT_NEAR((*record)["durationMs"].get<double>(), 2500, 100);
  EXPECT_EQ(log.payloads().back()["phase"], "done");
}

// A text file named .wav: the failure text ends with the tool's own cause,
// whole.
TEST_F(EditorFfmpegTest, AFailureEndsWithTheToolsCause) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  const fs::path source = tmp_ / "notes.wav";
  kavro::testing::write_file(source, "not audio at all\n");
  EventLog log;
  Result<Json> record = trim(editor_, app_, log.sink(), {source.string(), 0, 1, "clip"});
  ASSERT_FALSE(record.ok());
  EXPECT_TRUE(record.error().starts_with("FFmpeg 处理音频失败：")) << record.error();
  EXPECT_TRUE(
      record.error().ends_with(source.string() + ": Invalid data found when processing input"))
      << record.error();
}

// A 16 kHz mono WAV recording and a 48 kHz stereo AAC export, joined.
TEST_F(EditorFfmpegTest, MergeJoinsAWavRecordingAndAnAacExport) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe", "sox");
  fs::path recording = tone("recording.wav", 60, 16000, 1);
  fs::path long_source = tone("stereo.wav", 40, 48000, 2);
  EventLog log;
  Result<Json> exported = trim(editor_, app_, log.sink(), {long_source.string(), 0, 30});
  ASSERT_TRUE(exported.ok()) << exported.error();
  const std::string export_id = (*exported)["id"];

  Result<Json> merged = merge(editor_, app_, log.sink(), {{recording.string(), export_id}});
  ASSERT_TRUE(merged.ok()) << merged.error();
  fs::path out = (*merged)["sourcePath"].get<std::string>();
  EXPECT_NEAR(seconds_of(out), 90, 0.3);
  // The record's duration is the sum of the sources' durations.
  EXPECT_NEAR((*merged)["durationMs"].get<double>(), 90000, 300);
  EXPECT_EQ(edits_files().size(), 2u);  // the export and the merge, no list file
}

TEST_F(EditorFfmpegTest, RemoveSilenceShortensSpeechWithGaps) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe", "espeak-ng");
  fs::path speech = tmp_ / "speech.wav";
  make({"espeak-ng", "-m", "-w", speech.string(),
        "<speak>one two three <break time=\"2s\"/> four five six <break time=\"2s\"/> seven "
        "eight nine</speak>"});
  const double before = seconds_of(speech);
  EventLog log;
  Result<Json> record = remove_silence(editor_, app_, log.sink(), {speech.string()});
  ASSERT_TRUE(record.ok()) << record.error();
  const double after = seconds_of((*record)["sourcePath"].get<std::string>());
  // Two gaps of 2 s each lose all but their padding.
  EXPECT_LT(after, before - 2.5);
  EXPECT_GT(after, 1.0);
}

TEST_F(EditorFfmpegTest, EnhanceVoiceMakesAPlayableExport) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe", "sox");
  fs::path source = tone("voice.wav", 5, 16000, 1);
  EventLog log;
  Result<Json> record = enhance_voice(editor_, app_, log.sink(), {source.string()});
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_NEAR(seconds_of((*record)["sourcePath"].get<std::string>()), 5, 0.2);
}

TEST_F(EditorFfmpegTest, ACancelledLongEnhanceLeavesNothing) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe", "sox");
  fs::path source = tmp_ / "long.wav";
  make({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", source.string(), "synth", "300",
        "pinknoise", "vol", "0.3"});
  EventLog log;
  auto job = std::async(std::launch::async, [&] {
    return enhance_voice(editor_, app_, log.sink(), {source.string()});
  });
  // The third "processing": ffmpeg has been working for a poll interval.
  ASSERT_TRUE(log.wait_until([&] { return log.size() >= 3; }));
  EXPECT_TRUE(editor_.cancel().is_null());
  Result<Json> record = job.get();

  // ffmpeg ends on the cancel's SIGTERM ("Exiting normally, received signal
  // 15.") and the job fails with the tool's text; when it is slower than the
  // next poll, that poll kills it and the job reads as cancelled.
  if (record.error() != "已取消") {
    EXPECT_TRUE(record.error().starts_with("FFmpeg 处理音频失败")) << record.error();
    EXPECT_EQ(log.payloads().back(),
              (Json{{"jobId", 1}, {"phase", "error"}, {"detail", record.error()}}));
  } else {
    EXPECT_EQ(log.payloads().back(),
              (Json{{"jobId", 1}, {"phase", "error"}, {"detail", "cancelled"}}));
  }
  EXPECT_TRUE(edits_files().empty());
  EXPECT_TRUE(child_processes().empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / store::kRecordingStore / "index.json"));
}

}  // namespace
}  // namespace kavro::audio_editor
