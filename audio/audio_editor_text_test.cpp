// audio/audio_editor_text_test.cpp
#include "audio/audio_editor_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro::audio_editor {
namespace {

std::vector<std::string> tail_of(std::string_view stream) {
  StderrTail tail;
  tail.push(stream);
  return tail.finish();
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(StderrTailTest, KeepsTheLastTwelveLinesOldestFirst) {
  std::string stream;
  for (int i = 1; i <= 30; ++i) stream += "line " + std::to_string(i) + "\n";
  std::vector<std::string> expected;
  for (int i = 19; i <= 30; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(tail_of(stream), expected);
}

TEST(StderrTailTest, LineRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"carriage returns end progress lines",
       "size=1\rsize=2\r\ndone",
       {"size=1", "size=2", "done"}},
      {"trailing blanks go, leading stay", "  x \t\n", {"  x"}},
      {"blank lines are skipped", "\n \n\t\r\n\u3000\n", {}},
      {"the unfinished last line counts", "a\nlast", {"a", "last"}},
      {"ill-formed bytes are replaced", "bad \xff byte\n", {"bad \xEF\xBF\xBD byte"}},
      // The cause is at a line's end.
      {"a line keeps its last 200 characters", "a" + repeat("中", 250) + "\n", {repeat("中", 200)}},
      {"a line keeps its last 800 bytes",
       std::string(1000, 'x') + "y: cause\nnext",
       {std::string(192, 'x') + "y: cause", "next"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail_of(c.stream), c.lines) << c.name;
  }
}

TEST(StderrTailTest, PiecesAddUpToTheWholeStream) {
  const std::string stream = "one\r\ntwo\rthr" + std::string(900, 'e') + "\nfour";
  StderrTail tail;
  for (char c : stream) tail.push(std::string_view(&c, 1));
  EXPECT_EQ(tail.finish(), tail_of(stream));
}

TEST(ToolFailureMessageTest, WithoutLinesIsTheBareMessage) {
  EXPECT_EQ(tool_failure_message({}), "FFmpeg 处理音频失败");
}

TEST(ToolFailureMessageTest, JoinsLinesWithBars) {
  EXPECT_EQ(tool_failure_message({"in.wav: Invalid data", "Conversion failed!"}),
            "FFmpeg 处理音频失败：in.wav: Invalid data | Conversion failed!");
}

TEST(ToolFailureMessageTest, KeepsTheLastWholeLinesThatFitIn400Characters) {
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back(std::to_string(i % 10) + repeat("音", 149));
  std::string message = tool_failure_message(lines);
  const std::string prefix = "FFmpeg 处理音频失败：";
  ASSERT_TRUE(message.starts_with(prefix));
  std::string_view tail = std::string_view(message).substr(prefix.size());
  // Two lines of 150 and a bar fit; a third would not.
  EXPECT_EQ(tail, "0" + repeat("音", 149) + " | 1" + repeat("音", 149));
  // A banner line before the cause never starts the text mid-word.
  EXPECT_EQ(tool_failure_message({"  configuration: " + std::string(190, 'c'),
                                  std::string(190, 'l'), "in.wav: Invalid data found"}),
            prefix + std::string(190, 'l') + " | in.wav: Invalid data found");
}

TEST(FormatNumberTest, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {10.0, "10"},
      {-35.0, "-35"},
      {0.25, "0.25"},
      {1.5, "1.5"},
      {4, "4"},
      {0.15, "0.15"},
      {-50.5, "-50.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

TEST(DurationFromProbeTest, ReadsDecimalSeconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"12.345000\n", 12345},
      {"  3 \n", 3000},
      {"0.0009", 0},
      {"2.9999", 2999},
      {"+2.5", 2500},
      {"1e3", 1000000},
      {".5", 500},
      {"-1", 0},
      {"nan", 0},
      {"inf", kMax},
      {"1e300", kMax},
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {"1.5.2", std::nullopt},
      {"0x10", std::nullopt},
      {"12 s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_ms_from_probe(c.text), c.ms) << c.text;
}

TEST(OutputBaseTest, UsableNamesAndTheDefault) {
  struct Case {
    std::optional<std::string> out_name;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, "audio-edit-clip"},
      {"  talk  ", "talk"},
      {"\u3000会议\u3000", "会议"},
      {"", "audio-edit-clip"},
      {"   ", "audio-edit-clip"},
      {"a/b", "audio-edit-clip"},
      {"a\\b", "audio-edit-clip"},
      {"a..b", "audio-edit-clip"},
      {"..", "audio-edit-clip"},
      {std::string("a\0b", 3), "audio-edit-clip"},
      {"x.m4a", "x"},
      {"x.m4a.m4a ", "x"},
      {".m4a", ""},
      {"x.M4A", "x.M4A"},
      {"a.b", "a.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_base(c.out_name, "clip"), c.base) << c.out_name.value_or("(none)");
  }
}

}  // namespace
}  // namespace kavro::audio_editor
