// audio/audio_editor_text.cpp
#include "audio/audio_editor_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/path_text.h"
#include "store/unicode_space.h"

namespace kavro::audio_editor {
namespace {

constexpr char kToolFailed[] = "FFmpeg 处理音频失败";
constexpr size_t kFailureTailChars = 400;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The number of characters (code points) of valid UTF-8 `text`.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += !is_continuation(c);
  return count;
}

// The last `count` characters (code points) of valid UTF-8 `text`.
std::string_view last_chars(std::string_view text, size_t count) {
  size_t start = text.size();
  for (size_t seen = 0; start > 0 && seen < count;) {
    --start;
    if (!is_continuation(text[start])) ++seen;
  }
  return text.substr(start);
}

// `text` without white space at its end.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = store::trim_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The seconds in `text`, read as a decimal floating-point number.
std::optional<double> parse_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits with a point and an exponent only: from_chars alone would also
    // take "nan(...)".
    if (text.empty() ||
        !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
      return std::nullopt;
    }
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

void StderrTail::push(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n' || c == '\r') {
      push_line();
    } else {
      // The cause is at a line's end ("<file>: Invalid data ..."): a long
      // line keeps its last bytes.
      if (line_.size() == kMaxLineBytes) line_.erase(0, 1);
      line_ += c;
    }
  }
}

std::vector<std::string> StderrTail::finish() {
  push_line();
  return std::move(lines_);
}

void StderrTail::push_line() {
  std::string text = utf8_lossy(line_);
  line_.clear();
  std::string_view trimmed = trim_end(text);
  if (trimmed.empty()) return;
  if (lines_.size() == kMaxLines) lines_.erase(lines_.begin());
  lines_.emplace_back(last_chars(trimmed, kMaxLineChars));
}

std::string tool_failure_message(const std::vector<std::string>& lines) {
  // The last whole lines that fit, so the text ends with the tool's last word
  // and starts at the beginning of a line.
  std::string joined;
  size_t chars = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const size_t line_chars = char_count(*it);
    const size_t bar = joined.empty() ? 0 : 3;
    if (!joined.empty() && chars + bar + line_chars > kFailureTailChars) break;
    joined = joined.empty() ? *it : *it + " | " + joined;
    chars += bar + line_chars;
  }
  if (joined.empty()) return kToolFailed;
  return std::string(kToolFailed) + "：" + std::string(last_chars(joined, kFailureTailChars));
}

std::string format_number(double value) {
  // Fixed notation of a double has at most 309 integer digits or 1074 fraction
  // digits.
  char buffer[1100];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "nan";  // cannot happen with this buffer
  return std::string(buffer, end);
}

std::optional<std::uint64_t> duration_ms_from_probe(std::string_view probe_output) {
  std::string text = utf8_lossy(probe_output);
  std::optional<double> seconds = parse_seconds(store::trim_space(text));
  if (!seconds) return std::nullopt;
  double ms = std::trunc(*seconds * 1000.0);
  if (!(ms > 0)) return 0;  // negative and not-a-number
  // 2^64 as a double; everything at or above it saturates.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::string output_base(const std::optional<std::string>& out_name, std::string_view word) {
  if (out_name) {
    std::string_view name = store::trim_space(*out_name);
    bool usable = !name.empty() &&
                  name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
                  name.find("..") == std::string_view::npos;
    if (usable) {
      constexpr std::string_view kExtension = ".m4a";
      while (name.size() >= kExtension.size() &&
             name.substr(name.size() - kExtension.size()) == kExtension) {
        name.remove_suffix(kExtension.size());
      }
      return std::string(name);
    }
  }
  return "audio-edit-" + std::string(word);
}

}  // namespace kavro::audio_editor
