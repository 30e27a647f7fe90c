// base/ascii_text.h
// Small ASCII text helpers shared by the protocol and settings readers: what
// counts as white space here is C's isspace set in the "C" locale, never a
// locale's. Pure functions.
#pragma once

#include <string_view>

namespace kavro {

// ' ', '\t', '\n', '\v', '\f' or '\r'.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// '0'-'9', 'a'-'z' or 'A'-'Z'.
constexpr bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Empty or only ASCII white space.
constexpr bool is_ascii_blank(std::string_view s) {
  for (char c : s) {
    if (!is_ascii_space(c)) return false;
  }
  return true;
}

// `s` without leading and trailing ASCII white space.
constexpr std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kavro
