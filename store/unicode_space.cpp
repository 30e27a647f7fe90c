// store/unicode_space.cpp
#include "store/unicode_space.h"

#include <cstdint>

namespace kavro::store {
namespace {

// The white-space character at the start of `s` and its length in bytes, or
// length 0 when `s` does not start with one. All white space lies below
// U+3001, so at most three bytes are looked at.
size_t space_at(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
  if (b(0) >= 0xC2 && b(0) <= 0xDF && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    char32_t c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return is_unicode_space(c) ? 2 : 0;
  }
  if (b(0) >= 0xE1 && b(0) <= 0xE3 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80) {
    char32_t c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return is_unicode_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the character (or stray byte) at the start of non-empty `s`.
size_t char_length(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  size_t n = b0 < 0xC0 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) { return trim_space(text).empty(); }

std::string_view trim_space(std::string_view text) {
  while (size_t n = space_at(text)) text.remove_prefix(n);
  // From the end: find the start of the last character and test it.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = space_at(text.substr(start));
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string collapse_space(std::string_view text) {
  text = trim_space(text);
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  while (!text.empty()) {
    if (size_t n = space_at(text)) {
      if (!in_space) out += ' ';
      in_space = true;
      text.remove_prefix(n);
      continue;
    }
    in_space = false;
    size_t n = char_length(text);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace kavro::store
