// store/unicode_space.h
// White space in the Unicode sense (the White_Space property: ASCII blanks and
// line breaks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), for the texts of the store that are trimmed or collapsed.
// Pure functions over UTF-8; ill-formed bytes count as non-space. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kavro::store {

bool is_unicode_space(char32_t c);

// True when `text` is empty or holds only white space.
bool is_blank(std::string_view text);

// `text` without white space at either end.
std::string_view trim_space(std::string_view text);

// `text` trimmed, with every inner run of white space replaced by one blank.
std::string collapse_space(std::string_view text);

}  // namespace kavro::store
