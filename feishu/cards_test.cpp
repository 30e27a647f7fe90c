// feishu/cards_test.cpp
// The exact JSON of each card, and the size rule counted in characters.
#include "feishu/cards.h"

#include <gtest/gtest.h>

namespace kavro::feishu {
namespace {

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// dump() writes members in byte order of their keys, so the expected strings are alphabetical
// rather than in construction order.
TEST(CardsTest, GoldenJson) {
  // text_content keeps the surrounding spaces; only the Markdown paths trim.
  EXPECT_EQ(text_content(" hi ").dump(), R"({"text":" hi "})");
  EXPECT_EQ(
      markdown_card("  **b**\n ").dump(),
      R"({"config":{"wide_screen_mode":true},"elements":[{"content":"**b**","tag":"markdown"}]})");
  EXPECT_EQ(
      summary_card("  Weekly  ", " sum ").dump(),
      R"({"config":{"wide_screen_mode":true},"elements":[{"content":"**Weekly**","tag":"markdown"},)"
      R"({"content":"sum","tag":"markdown"}]})");
  // A blank title and an empty summary still produce both elements.
  EXPECT_EQ(
      summary_card(" ", "").dump(),
      R"({"config":{"wide_screen_mode":true},"elements":[{"content":"****","tag":"markdown"},)"
      R"({"content":"","tag":"markdown"}]})");
  EXPECT_EQ(
      streaming_card("ack").dump(),
      R"({"body":{"elements":[{"content":"ack","element_id":"markdown_1","tag":"markdown"}]},)"
      R"("config":{"streaming_config":{"print_frequency_ms":{"default":70},)"
      R"("print_step":{"default":1},"print_strategy":"fast"},"streaming_mode":true,)"
      R"("summary":{"content":""}},"schema":"2.0"})");
  EXPECT_EQ(card_reference("c1").dump(), R"({"data":{"card_id":"c1"},"type":"card"})");
  EXPECT_EQ(
      file_reference_element(" f1 ").dump(),
      "{\"content\":\"---\\n文件 ID：` f1 `（Kavro → 笔记中查看全文）\",\"tag\":\"markdown\"}");
}

// The limit counts characters, not bytes. 9000 copies of "中" (27000 bytes) are kept whole. The
// padding around each text is trimmed before counting.
TEST(CardsTest, TruncatesAtNineThousandCharacters) {
  const std::string ellipsis = "\n\n\u2026";
  struct Case {
    std::string unit;
    size_t count;
    bool cut;
  };
  for (const Case& c :
       {Case{"a", 9000, false}, Case{"a", 9001, true}, Case{"中", 9000, false},
        Case{"中", 9001, true}, Case{"\U0001F600", 9001, true}, Case{"a", 12000, true}}) {
    std::string text = repeat(c.unit, c.count);
    std::string expected = c.cut ? repeat(c.unit, 9000) + ellipsis : text;
    EXPECT_EQ(truncate_markdown("  " + text + "\n"), expected) << c.unit << " x" << c.count;
  }
  // U+3000 counts as white space, so the result is empty.
  EXPECT_EQ(truncate_markdown(" \u3000\n"), "");
}

}  // namespace
}  // namespace kavro::feishu
