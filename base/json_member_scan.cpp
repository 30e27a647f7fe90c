// base/json_member_scan.cpp
#include "base/json_member_scan.h"

#include "base/json_parse.h"

namespace kavro {
namespace {

constexpr size_t kNoEnd = std::string_view::npos;

size_t skip_blanks(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Just past the string that opens at `at`, or kNoEnd when it never closes.
size_t past_string(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return kNoEnd;
}

// Just past the value that starts at `at`, or kNoEnd. A container is skipped
// by counting its brackets (their kinds and everything else are left to the
// reader that parses what is kept); a scalar runs to the next delimiter.
size_t past_value(std::string_view text, size_t at) {
  const char first = text[at];
  if (first == '"') return past_string(text, at);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = past_string(text, i);
        if (i == kNoEnd) return kNoEnd;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return kNoEnd;
  }
  size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i == at ? kNoEnd : i;
}

}  // namespace

std::optional<Json> top_level_member(std::string_view text, std::string_view key) {
  size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_blanks(text, i + 1);
  if (i < text.size() && text[i] == '}') return std::nullopt;
  std::optional<std::string_view> found;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t name_end = past_string(text, i);
    if (name_end == kNoEnd) return std::nullopt;
    // A flat string: its escapes decoded the reader's way.
    Result<Json> name = parse_json(text.substr(i, name_end - i));
    if (!name.ok() || !name->is_string()) return std::nullopt;
    i = skip_blanks(text, name_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_blanks(text, i + 1);
    if (i >= text.size()) return std::nullopt;
    const size_t value_end = past_value(text, i);
    if (value_end == kNoEnd) return std::nullopt;
    if (name->get_ref<const std::string&>() == key) found = text.substr(i, value_end - i);
    i = skip_blanks(text, value_end);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') break;
    if (text[i] != ',') return std::nullopt;
    i = skip_blanks(text, i + 1);
  }
  if (!found) return std::nullopt;
  Result<Json> value = parse_json(*found);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace kavro
