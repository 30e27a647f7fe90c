// sonotap/command_line_test.cpp
// The command line's reading rules: whole-element flags, the first
// occurrence's value, the mode order, --enhance and --sources.
#include "sonotap/command_line.h"

#include <gtest/gtest.h>

namespace kavro::sonotap {
namespace {

// Built by appending: GCC 12 warns of a false out-of-bounds copy in an insert
// at the front, depending on what else its unity batch inlines.
CommandLine cl(const std::vector<std::string>& args) {
  // Tests put a fixed program path in front of each argument list, then check argument_value and
  // has_flag, choose_mode's priority, parse_enhancement_level and read_sources, mostly as tables
  // of cases.
  std::vector<std::string> all{"/usr/bin/sonotap"};
  all.insert(all.end(), args.begin(), args.end());
  return CommandLine(std::move(all));
}

TEST(CommandLineTest, ValuesComeFromTheFirstOccurrenceAndMayBeOptions) {
  EXPECT_EQ(cl({"--out", "a", "--out", "b"}).argument_value("--out"), "a");
  // A following option is taken as the value and still counts as a flag on its own.
  EXPECT_EQ(cl({"--out", "--aec"}).argument_value("--out"), "--aec");
  EXPECT_TRUE(cl({"--out", "--aec"}).has_flag("--aec"));
  // An empty element is a present value, which differs from the nullopt of a trailing option.
  EXPECT_EQ(cl({"--out", ""}).argument_value("--out"), "");
  EXPECT_EQ(cl({"--out"}).argument_value("--out"), std::nullopt);
  // Matching is case-sensitive and by whole element, so neither a differently cased name nor a
  // prefix or single-dash form matches.
  EXPECT_EQ(cl({"--OUT", "x"}).argument_value("--out"), std::nullopt);
  EXPECT_FALSE(cl({"--aecx", "-aec"}).has_flag("--aec"));
}

TEST(CommandLineTest, ModeOrder) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  // The rows pin the priority: permission status, then microphone request, then system audio
  // request, then --process with a value, then capture. A trailing "--process" without a value
  // does not select reprocessing.
  const Case cases[] = {
      {{}, Mode::kUsageError},
      {{"--socket", "/s", "--out"}, Mode::kUsageError},
      {{"--socket", "", "--out", "/o"}, Mode::kUsageError},
      {{"--socket", "/s", "--out", "/o"}, Mode::kCapture},
      {{"--out", "/o", "--socket", "/s", "--process"}, Mode::kCapture},
      {{"--process", ""}, Mode::kReprocess},
      {{"--socket", "/s", "--out", "/o", "--process", "/p"}, Mode::kReprocess},
      {{"--process", "/p", "--request-system-audio"}, Mode::kRequestSystemAudio},
      {{"--request-system-audio", "--request-microphone"}, Mode::kRequestMicrophone},
      {{"--permission-status", "--process", "/p"}, Mode::kPermissionStatus},
      {{"--request-microphone", "--permission-status"}, Mode::kPermissionStatus},
      {{"stray", "--verbose"}, Mode::kUsageError},
      // No help option: like any other unknown argument, ignored.
      {{"--help"}, Mode::kUsageError},
      {{"-h", "--socket", "/s", "--out", "/o"}, Mode::kCapture},
  };
  for (const Case& c : cases) {
    // PrintToString puts the failing case's arguments into the failure message.
    EXPECT_EQ(choose_mode(cl(c.args)), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLineTest, EnhancementLevel) {
  // Covers signs, a leading zero, surrounding spaces, hex, a value beyond 64 bits and no value at
  // all; only 1 and 2 give a nonzero level.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {"1", 1},   {"2", 2},          {"+2", 2},  {"02", 2},  {"-2", 0},
      {"0", 0},   {"3", 0},          {"abc", 0}, {" 2", 0},  {"2 ", 0},
      {"two", 0}, {"", 0},           {"+", 0},   {"+-2", 0}, {"99999999999999999999", 0},
      {"0x2", 0}, {std::nullopt, 0},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(parse_enhancement_level(value), level) << value.value_or("<none>");
  }
  // The first --enhance wins, so the later "1" is ignored.
  EXPECT_EQ(enhancement_level(cl({"--enhance", "2", "--enhance", "1"})), 2);
  // A trailing --enhance has no value and gives level 0.
  EXPECT_EQ(enhancement_level(cl({"--enhance"})), 0);
}

TEST(CommandLineTest, Sources) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    bool mic, system, dual, aec, core_audio;
  };
  // Columns after the mode: mic, system, dual, aec, core_audio. --aec is dropped for a single
  // source, system-only turns core_audio off because no microphone is captured, and a trailing
  // "--sources" falls back to "both".
  const Case cases[] = {
      {{}, "both", true, true, true, false, true},
      {{"--aec"}, "both", true, true, true, true, true},
      {{"--sources", "mic", "--aec"}, "mic", true, false, false, false, true},
      {{"--sources", "system"}, "system", false, true, false, false, false},
      {{"--sources", "Mic"}, "Mic", true, true, true, false, true},
      {{"--sources", ""}, "", true, true, true, false, true},
      {{"--aec", "--sources"}, "both", true, true, true, true, true},
      {{"--mic-sck"}, "both", true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const SourceSelection s = read_sources(cl(c.args));
    EXPECT_EQ(s.sources_mode, c.mode);
    EXPECT_EQ(s.capture_mic, c.mic);
    EXPECT_EQ(s.capture_system, c.system);
    EXPECT_EQ(s.dual_channel, c.dual);
    EXPECT_EQ(s.aec_enabled, c.aec);
    EXPECT_EQ(s.mic_via_core_audio, c.core_audio);
  }
}

}  // namespace
}  // namespace kavro::sonotap
