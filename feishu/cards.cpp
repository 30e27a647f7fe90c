// feishu/cards.cpp
#include "feishu/cards.h"

#include "store/unicode_space.h"

namespace kavro::feishu {
namespace {

Json markdown_element(std::string content) {
  return Json{{"tag", "markdown"}, {"content", std::move(content)}};
}

// Byte length of the first `n` UTF-8 characters of `text` (the input is valid UTF-8).
size_t prefix_bytes(std::string_view text, size_t n) {
  // Each step moves past one lead byte and then over the continuation bytes (10xxxxxx). For
  // example, "中a" with n = 1: pos becomes 1, then skips two continuation bytes and ends at 3.
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < n; ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  // Counts the bytes that are not continuation bytes, so a 4-byte emoji counts as 1.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::string truncate_markdown(std::string_view text) {
  std::string_view trimmed = store::trim_space(text);
  // The count is taken after trimming, so text of exactly 9000 characters is kept whole.
  if (char_count(trimmed) <= kMaxCardChars) return std::string(trimmed);
  // The cut falls on a character boundary: 9001 copies of "中" keep 27000 bytes, then the ellipsis
  // is appended.
  std::string out(trimmed.substr(0, prefix_bytes(trimmed, kMaxCardChars)));
  out += "\n\n\u2026";
  return out;
}

Json text_content(std::string_view text) { return Json{{"text", std::string(text)}}; }

Json markdown_card(std::string_view markdown) {
  return Json{{"config", {{"wide_screen_mode", true}}},
              {"elements", Json::array({markdown_element(truncate_markdown(markdown))})}};
}

Json summary_card(std::string_view title, std::string_view summary) {
  // The title is trimmed but never truncated, so a blank title gives "****".
  std::string heading = "**" + std::string(store::trim_space(title)) + "**";
  return Json{{"config", {{"wide_screen_mode", true}}},
              {"elements", Json::array({markdown_element(std::move(heading)),
                                        markdown_element(truncate_markdown(summary))})}};
}

Json streaming_card(std::string_view markdown) {
  Json element = markdown_element(truncate_markdown(markdown));
  // The id lets later updates address this element of the streaming card.
  element["element_id"] = kStreamingElementId;
  return Json{{"schema", "2.0"},
              {"config",
               {{"streaming_mode", true},
                {"summary", {{"content", ""}}},
                {"streaming_config",
                 {{"print_frequency_ms", {{"default", 70}}},
                  {"print_step", {{"default", 1}}},
                  {"print_strategy", "fast"}}}}},
              {"body", {{"elements", Json::array({std::move(element)})}}}};
}

Json card_reference(std::string_view card_id) {
  return Json{{"type", "card"}, {"data", {{"card_id", std::string(card_id)}}}};
}

Json file_reference_element(std::string_view file_id) {
  // file_id is inserted as given, without trimming.
  return markdown_element("---\n文件 ID\uFF1A`" + std::string(file_id) +
                          "`\uFF08Kavro \u2192 笔记中查看全文\uFF09");
}

}  // namespace kavro::feishu
