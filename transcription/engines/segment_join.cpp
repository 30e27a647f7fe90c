// transcription/engines/segment_join.cpp
#include "transcription/engines/segment_join.h"

#include <cstdint>

#include "base/ascii_text.h"

namespace kavro::stt {
namespace {

enum class JoinClass { kBlank, kWord, kOpening, kClosing, kUnspaced, kOther };

constexpr char32_t kBadCodePoint = 0xFFFD;

// The code point starting at `s[0]`; kBadCodePoint for a malformed sequence.
char32_t decode_at(std::string_view s) {
  if (s.empty()) return kBadCodePoint;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return kBadCodePoint;
  }
  // A sequence cut short by the end of the text counts as malformed.
  if (s.size() < static_cast<size_t>(extra) + 1) return kBadCodePoint;
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBadCodePoint;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

char32_t first_code_point(std::string_view s) { return decode_at(s); }

// It steps back over at most three continuation bytes to a lead byte; after four continuation
// bytes the start lands on one of them, and decoding reports kBadCodePoint.
char32_t last_code_point(std::string_view s) {
  size_t start = s.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  return decode_at(s.substr(start));
}

bool in_range(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

JoinClass classify(char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    if (is_ascii_space(c)) return JoinClass::kBlank;
    if (is_ascii_alnum(c)) return JoinClass::kWord;
    switch (c) {
      case '.':
      case ',':
      case '!':
      case '?':
      case ';':
      case ':':
      case ')':
      case ']':
      case '}':
      case '%':
      case '"':
      case '\'':
        return JoinClass::kClosing;
      case '(':
      case '[':
      case '{':
        return JoinClass::kOpening;
      default:
        return JoinClass::kOther;
    }
  }
  // A malformed sequence counts as kOther, so no blank is added beside it.
  if (cp == kBadCodePoint) return JoinClass::kOther;
  // These spaces are tested before the ranges below, which also contain them; the ideographic
  // space 0x3000 is kBlank, not kUnspaced.
  if (cp == 0xA0 || cp == 0x3000 || in_range(cp, 0x2000, 0x200B) || cp == 0x202F || cp == 0x205F) {
    return JoinClass::kBlank;
  }
  // Right quotes and the ellipsis close a phrase in spaced scripts.
  if (cp == 0x2019 || cp == 0x201D || cp == 0x2026 || cp == 0xBB) return JoinClass::kClosing;
  if (cp == 0x2018 || cp == 0x201C || cp == 0xAB) return JoinClass::kOpening;
  // Scripts written without blanks between words: Thai, Lao, Myanmar, Khmer,
  // and the CJK blocks (radicals, symbols and punctuation, kana, bopomofo,
  // ideographs, compatibility forms, full- and half-width forms).
  if (in_range(cp, 0x0E00, 0x0EFF) || in_range(cp, 0x1000, 0x109F) ||
      in_range(cp, 0x1780, 0x17FF) || in_range(cp, 0x2E80, 0x2FDF) ||
      in_range(cp, 0x3000, 0x312F) || in_range(cp, 0x3190, 0x31FF) ||
      in_range(cp, 0x3200, 0x4DBF) || in_range(cp, 0x4E00, 0x9FFF) ||
      in_range(cp, 0xF900, 0xFAFF) || in_range(cp, 0xFE30, 0xFE4F) ||
      in_range(cp, 0xFF00, 0xFFEF) || in_range(cp, 0x20000, 0x3FFFF)) {
    return JoinClass::kUnspaced;
  }
  // Latin-1 symbols, general punctuation and the symbol blocks.
  if (in_range(cp, 0x80, 0xBF) || cp == 0xD7 || cp == 0xF7 || in_range(cp, 0x2000, 0x2BFF)) {
    return JoinClass::kOther;
  }
  // All else, including accented Latin, Greek, Cyrillic and Hangul, counts as a word of a spaced
  // script.
  return JoinClass::kWord;
}

}  // namespace

void append_segment_text(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  if (!text.empty()) {
    const JoinClass before = classify(last_code_point(text));
    const JoinClass after = classify(first_code_point(piece));
    // A blank is added only between a word or closing mark and a following word or opening mark:
    // "end." with "Next" gives "end. Next", while "a" with "." or "你" with "a" get none.
    if ((after == JoinClass::kWord || after == JoinClass::kOpening) &&
        (before == JoinClass::kWord || before == JoinClass::kClosing)) {
      text += ' ';
    }
  }
  text += piece;
}

}  // namespace kavro::stt
