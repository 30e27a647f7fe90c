// transcription/engines/output_normalise.h
// Turns each engine's own result into transcript segments: the FunASR JSON
// line and its sentence list, the JSON files of whisper and the script
// engines, and VibeVoice's plain lines; plus the single-speaker labels and
// the whole text. Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::stt {

inline constexpr char kFunasrNoJson[] = "FunASR did not return JSON output";

// The last non-empty line beginning with "{" or "[", parsed; fails with
// kFunasrNoJson or the parser's text.
Result<Json> parse_funasr_json(std::string_view text);

// {"text": ..., "segments": [...]} from a FunASR result (or array of them).
Json normalize_funasr_output(const Json& value);

// Segments of a JSON file with a `transcription`, `segments` or `result` array.
std::vector<Json> normalize_whisper_output(const Json& value);

// Milliseconds of one bound: /offsets/<bound>, else the integer `ms_key`,
// else the seconds number `seconds_key` times 1000 (truncated).
std::optional<int64_t> offset_ms(const Json& item, std::string_view bound, std::string_view ms_key,
                                 std::string_view seconds_key);

// VibeVoice's standard output without markers and "[ERROR]" lines, joined by
// blanks; none when nothing is left.
std::optional<SttOutput> vibevoice_output(std::string_view stdout_bytes);

// The `text` strings of the object segments, joined by append_segment_text
// (a blank between words of spaced scripts, nothing between CJK characters).
std::string join_segment_texts(const std::vector<Json>& segments);

// Every object segment becomes speaker "spk-1" / "发言人1" / raw "0".
void label_single_speaker(std::vector<Json>& segments);

}  // namespace kavro::stt
