// feishu/cards.h
// The JSON of every message content and card the bot sends, and the one rule
// that bounds a card's Markdown, truncate_markdown. Pure functions without
// state; any thread. Members come out in byte order of their keys (Json).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kavro::feishu {

inline constexpr size_t kMaxCardChars = 9000;
inline constexpr const char* kStreamingElementId = "markdown_1";

// Trimmed (Unicode white space); past 9000 characters, the first 9000 followed
// by "\n\n…".
std::string truncate_markdown(std::string_view text);

Json text_content(std::string_view text);
Json markdown_card(std::string_view markdown);
Json summary_card(std::string_view title, std::string_view summary);
Json streaming_card(std::string_view markdown);
// {"type":"card","data":{"card_id":...}}
Json card_reference(std::string_view card_id);
// The last element of a summary card that names the note's file.
Json file_reference_element(std::string_view file_id);

}  // namespace kavro::feishu
