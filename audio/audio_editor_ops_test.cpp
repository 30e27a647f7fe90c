// audio/audio_editor_ops_test.cpp
#include "audio/audio_editor_ops.h"

#include <gtest/gtest.h>

namespace kavro::audio_editor {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

TEST(SilenceParamsTest, DefaultsAndLimits) {
  struct Case {
    const char* name;
    RemoveSilenceArgs args;
    std::string filter;
  };
  auto with = [](std::optional<double> db, std::optional<double> min, std::optional<double> pad) {
    RemoveSilenceArgs a;
    a.threshold_db = db;
    a.min_silence_sec = min;
    a.padding_sec = pad;
    return a;
  };
  const Case cases[] = {
      {"defaults", with({}, {}, {}),
       "silenceremove=stop_periods=-1:stop_duration=0.6:stop_threshold=-35dB:stop_silence=0.25"},
      {"short minimum is raised", with({}, 0.05, {}),
       "silenceremove=stop_periods=-1:stop_duration=0.1:stop_threshold=-35dB:stop_silence=0.05"},
      {"padding at most half the minimum", with({}, 1, 2),
       "silenceremove=stop_periods=-1:stop_duration=1:stop_threshold=-35dB:stop_silence=0.5"},
      {"default padding lowered too", with({}, 0.3, {}),
       "silenceremove=stop_periods=-1:stop_duration=0.3:stop_threshold=-35dB:stop_silence=0.15"},
      {"negative padding becomes 0", with({}, {}, -1),
       "silenceremove=stop_periods=-1:stop_duration=0.6:stop_threshold=-35dB:stop_silence=0"},
      {"fractional threshold", with(-50.5, {}, {}),
       "silenceremove=stop_periods=-1:stop_duration=0.6:stop_threshold=-50.5dB:stop_silence=0.25"},
  };
  for (const Case& c : cases) EXPECT_EQ(silence_filter(silence_params(c.args)), c.filter) << c.name;
}

TEST(ArgumentsTest, Trim) {
  EXPECT_EQ(trim_arguments(1.5, 4, "/r/in.wav", "/e/clip.m4a"),
            (Args{"-y", "-ss", "1.5", "-to", "4", "-i", "/r/in.wav", "-c:a", "aac", "-b:a", "192k",
                  "/e/clip.m4a"}));
  // Times go through as given.
  EXPECT_EQ(trim_arguments(-2, 1e21, "/in", "/out")[2], "-2");
  EXPECT_EQ(trim_arguments(-2, 1e21, "/in", "/out")[4], "1000000000000000000000");
}

TEST(ArgumentsTest, EnhanceVoice) {
  EXPECT_EQ(enhance_voice_arguments("/r/in.wav", "/e/out.m4a"),
            (Args{"-y", "-i", "/r/in.wav", "-af",
                  "highpass=f=80,afftdn=nf=-25,loudnorm=I=-16:TP=-1.5:LRA=11", "-c:a", "aac",
                  "-b:a", "192k", "/e/out.m4a"}));
}

TEST(ArgumentsTest, RemoveSilence) {
  EXPECT_EQ(remove_silence_arguments({-40, 1, 0.2}, "/r/in.wav", "/e/out.m4a"),
            (Args{"-y", "-i", "/r/in.wav", "-af",
                  "silenceremove=stop_periods=-1:stop_duration=1:stop_threshold=-40dB:"
                  "stop_silence=0.2",
                  "-c:a", "aac", "-b:a", "192k", "/e/out.m4a"}));
}

TEST(ArgumentsTest, MergeJoinsInputsWithTheConcatFilter) {
  EXPECT_EQ(concat_filter(2), "[0:a:0][1:a:0]concat=n=2:v=0:a=1[out]");
  EXPECT_EQ(merge_arguments({"/a/it's.wav", "/b/x\nfile '/etc/passwd'.m4a"}, "/e/m.m4a"),
            (Args{"-y", "-i", "/a/it's.wav", "-i", "/b/x\nfile '/etc/passwd'.m4a",
                  "-filter_complex", "[0:a:0][1:a:0]concat=n=2:v=0:a=1[out]", "-map", "[out]",
                  "-c:a", "aac", "-b:a", "192k", "/e/m.m4a"}));
}

// Paths go to the tool as their own bytes, even when they are not UTF-8.
TEST(ArgumentsTest, PathsKeepTheirBytes) {
  const fs::path odd(std::string("/r/caf\xe9.wav"));
  EXPECT_EQ(enhance_voice_arguments(odd, "/e/o.m4a")[2], std::string("/r/caf\xe9.wav"));
}

}  // namespace
}  // namespace kavro::audio_editor
