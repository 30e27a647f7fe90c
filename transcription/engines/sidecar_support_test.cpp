// transcription/engines/sidecar_support_test.cpp
// The sidecars' shared pieces: thread counts, failure reasons, scratch
// folders, and the audio length by the real and a fake ffprobe.
#include "transcription/engines/sidecar_support.h"

#include <gtest/gtest.h>

#include <regex>

#include "transcription/engines/engine_test_fixture.h"
#include "transcription/engines/scratch_dir.h"

namespace kavro::stt {
namespace {

using test::SttTestEnv;

TEST(SidecarThreads, CappedAtEightFourWhenUnknown) {
  EXPECT_EQ(sidecar_threads_for(12), "8");
  EXPECT_EQ(sidecar_threads_for(2), "2");
  EXPECT_EQ(sidecar_threads_for(std::nullopt), "4");
  // The live count depends on the host, so only its range is checked.
  const int n = std::stoi(sidecar_threads());
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 8);
}

TEST(FailureReasons, FfmpegKeepsTheLastThreeInformativeLines) {
  // "frame=  10 fps\rframe= 20" is reduced to "frame= 20", a progress line, and is skipped; the
  // blank line is skipped too.
  EXPECT_EQ(ffmpeg_failure_reason("frame=  10 fps\rframe= 20\nInvalid data found\n\n"),
            "Invalid data found");
  EXPECT_EQ(ffmpeg_failure_reason(""), "ffmpeg 未输出原因");
  EXPECT_EQ(ffmpeg_failure_reason("size=1kB\n"), "ffmpeg 未输出原因");
  EXPECT_EQ(ffmpeg_failure_reason("one\ntwo\nthree\nfour\n"), "two | three | four");
  const std::string long_line(130, 'x');
  // 130 characters are cut to 120. The wide case shows the cut counts characters, not bytes.
  EXPECT_EQ(ffmpeg_failure_reason(long_line), std::string(120, 'x'));
  const std::string wide = std::string(119, 'y') + "错误";
  EXPECT_EQ(ffmpeg_failure_reason(wide), std::string(119, 'y') + "错");
}

TEST(FailureReasons, SidecarPrefersKeywordLinesThenNonNoise) {
  // All five lines with "error" match regardless of case and only the last three are kept; "x" is
  // ignored because keyword lines exist.
  EXPECT_EQ(sidecar_failure_reason("error 1\nerror 2\nx\nERROR 3\nError 4\nerror 5\n"),
            "ERROR 3 | Error 4 | error 5");
  EXPECT_EQ(sidecar_failure_reason("whisper_print_timings: x\nsystem_info: y\nggml_init\n"
                                   "[00:00.000 --> 00:01.000] hi\nload time = 3\n"),
            "转写组件未输出原因");
  EXPECT_EQ(sidecar_failure_reason("first\nggml_noise\nsecond\n"), "first | second");
  // The "\r\n" ending leaves one line whose text after its last '\r' is the error.
  EXPECT_EQ(sidecar_failure_reason("progress\rerror: failed to load model\r\n"),
            "error: failed to load model");
  EXPECT_EQ(sidecar_failure_reason(""), "转写组件未输出原因");
}

// Two folders differ, each name is "kavro-stt-" plus 32 hex digits, the mode is 0700, and a folder
// holding a file is gone once its object leaves scope.
TEST(ScratchDir, PrivateUniqueAndRemoved) {
  std::filesystem::path first;
  {
    Result<ScratchDir> a = ScratchDir::create();
    Result<ScratchDir> b = ScratchDir::create();
    ASSERT_TRUE(a.ok() && b.ok());
    first = a->path();
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(
        std::regex_match(a->path().filename().string(), std::regex("kavro-stt-[0-9a-f]{32}")));
    EXPECT_EQ(test::mode_of(a->path()), 0700u);
    kavro::testing::write_file(a->path() / "input.wav", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(first));
}

TEST(AudioDuration, ParsesRoundsAndRefuses) {
  // 12.3456 s is 12345.6 ms, rounded to 12346; 1.0005 s rounds up to 1001 ms.
  EXPECT_EQ(duration_ms_from_seconds_text("12.3456\n"), 12346u);
  EXPECT_EQ(duration_ms_from_seconds_text("1.0005"), 1001u);
  EXPECT_EQ(duration_ms_from_seconds_text("0.0004"), std::nullopt);
  EXPECT_EQ(duration_ms_from_seconds_text("N/A"), std::nullopt);
  EXPECT_EQ(duration_ms_from_seconds_text(""), std::nullopt);
  EXPECT_EQ(duration_ms_from_seconds_text("-3"), std::nullopt);
}

TEST(AudioDuration, RealFfprobeMeasuresAWav) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
  SttTestEnv env;
  env.install_runtime();
  // A 1.5 second WAV measures 1500 ms; a missing file makes ffprobe fail, which gives none.
  const auto wav = env.make_wav("tone.wav", 1.5);
  EXPECT_EQ(probe_audio_duration_ms(env.context(), wav.string()), 1500u);
  EXPECT_EQ(probe_audio_duration_ms(env.context(), (env.root() / "missing.wav").string()),
            std::nullopt);
}

TEST(AudioDuration, FakeProbeOutputs) {
  SttTestEnv env;
  const auto resources = env.root() / "resources";
  std::filesystem::create_directories(resources);
  const auto probe = resources / "ffprobe";
  // The fake program is linked in under ffprobe's name. Before each run the test writes the
  // ".stdout" and ".exit" files beside the link, and afterwards reads the ".argv" file, split at
  // NUL bytes.
  std::filesystem::create_symlink(KAVRO_FAKE_FFMPEG, probe);
  struct Case {
    std::string stdout_text;
    std::string exit_code;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {{"12.3456\n", "0", 12346u},
                                   {"garbage\n", "0", std::nullopt},
                                   {"3.0\n", "1", std::nullopt},
                                   {"0.0004\n", "0", std::nullopt}};
  for (const Case& c : cases) {
    kavro::testing::write_file(probe.string() + ".stdout", c.stdout_text);
    kavro::testing::write_file(probe.string() + ".exit", c.exit_code);
    EXPECT_EQ(probe_audio_duration_ms(env.context(), "/any.wav"), c.expected) << c.stdout_text;
  }
  // Only the last run's arguments are read, and the recorded list leaves out the program's own
  // path.
  const std::string argv = kavro::testing::read_file(probe.string() + ".argv");
  EXPECT_EQ(SttTestEnv::split_nul(argv),
            (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=noprint_wrappers=1:nokey=1", "/any.wav"}));
}

}  // namespace
}  // namespace kavro::stt
