// audio/audio_editor_text.h
// The audio editor's small text rules: the kept tail of the tool's error output
// and the failure message built from it, numbers in the tool's arguments, the
// probe's duration text, and the base of an output file's name.
// Pure functions and one single-owner accumulator (StderrTail); thread-safe.
//
//   StderrTail tail;
//   tail.push(child.stderr_text());
//   Status failed = Error(tool_failure_message(tail.finish()));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::audio_editor {

// The last lines a tool wrote to its standard error: at most kMaxLines texts of
// at most kMaxLineChars characters, oldest first. A line ends at a line feed or
// a carriage return (so progress lines count); a longer line keeps its last
// kMaxLineBytes bytes and then its last kMaxLineChars characters, since a
// tool names the cause at a line's end. Lines are decoded as UTF-8
// (ill-formed bytes replaced), lose their trailing white space, and are
// skipped when nothing is left. Owned by one thread.
class StderrTail {
 public:
  static constexpr size_t kMaxLines = 12;
  static constexpr size_t kMaxLineChars = 200;
  static constexpr size_t kMaxLineBytes = 800;

  // Feeds the next bytes of the stream.
  void push(std::string_view bytes);
  // Ends the stream (the unfinished line counts) and returns the kept lines.
  std::vector<std::string> finish();

 private:
  void push_line();

  std::string line_;  // bytes of the unfinished line, at most kMaxLineBytes
  std::vector<std::string> lines_;
};

// "FFmpeg 处理音频失败" when `lines` is empty, otherwise "FFmpeg 处理音频失败："
// followed by the last lines, whole, joined with " | ", as many as fit in 400
// characters: the text ends with the tool's last line.
std::string tool_failure_message(const std::vector<std::string>& lines);

// The shortest decimal text that reads back as the same double, never with an
// exponent: 10.0 -> "10", -35.0 -> "-35", 0.25 -> "0.25", 1e21 ->
// "1000000000000000000000". Not-finite values give "nan", "inf", "-inf".
std::string format_number(double value);

// The probe's standard output as milliseconds: trimmed, read as a decimal
// number of seconds (an optional sign, digits with an optional point, an
// optional exponent, or inf/infinity/nan), times 1000, truncated toward zero and
// held within 0 .. 2^64-1 (negative and not-a-number give 0). None when the
// text is not such a number (e.g. "N/A").
std::optional<std::uint64_t> duration_ms_from_probe(std::string_view probe_output);

// The base of an output file's name. A given `out_name`, trimmed of white
// space, is usable unless it is empty or holds '/', '\', "..", or a NUL; from
// a usable name every trailing ".m4a" is removed (case-sensitive, repeatedly),
// which may leave "". Otherwise "audio-edit-" followed by `word`.
std::string output_base(const std::optional<std::string>& out_name, std::string_view word);

}  // namespace kavro::audio_editor
