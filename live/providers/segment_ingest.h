// live/providers/segment_ingest.h
// Provider texts into the session's bilingual segments: which open segment a
// text continues, the echo marks (the microphone repeating the system audio),
// the sort, `segments.json` after every final result, and the "segment" /
// "segments" events. Any thread: the session's mutex is held for the whole
// update, including the file write; nothing is emitted under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "live/live_session.h"
#include "live/live_types.h"
#include "live/providers/live_protocol.h"

namespace kavro::live {

inline constexpr char kSegmentsFile[] = "segments.json";

// What an ingest gives the page.
struct ProviderEmission {
  enum class Kind : uint8_t { kNothing, kSegment, kSegments };
  Kind kind = Kind::kNothing;
  std::vector<LiveSegment> segments;  // one for kSegment, the whole list for kSegments
};

// One text of a provider, with its times on the session's audio clock.
struct ProviderText {
  AudioSource source = AudioSource::kMic;
  uint32_t epoch = 0;
  std::optional<std::string> stream_id;
  uint64_t start_ms = 0;
  std::optional<uint64_t> end_ms;
  bool is_recognition = true;  // false: a translation
  bool is_final = false;
  std::string task_id;
  std::optional<uint32_t> speaker;
  std::string text;
};

// A text of the current connection: its source, its epoch and its times on the
// session's audio clock. A start the provider left out (below 1) is the
// session's own position, which already counts the time before this
// connection; an end of 0 or less is none.
ProviderText connection_text(const ProtocolContext& context, int64_t start_time, int64_t end_time);

// Updates or creates the segment the text belongs to. Never kNothing.
ProviderEmission ingest_provider_text(LiveSession& session, const Clock& clock,
                                      const ProviderText& text);
void emit_provider_emission(framework::App& app, ProviderEmission emission);

// Overlapping character pairs for kana, CJK and Hangul text; otherwise the
// words longer than one byte. Both lower-cased, letters and digits only.
std::vector<std::string> comparison_units(std::string_view text);
// Recomputes every microphone segment's `echoOf`.
void mark_echoes(std::vector<LiveSegment>& segments);

// The file form: a pretty JSON array ("[]" when empty), no final newline.
std::string segments_file_text(const std::vector<LiveSegment>& segments);
Result<LiveSegment> decode_segment(const Json& value);
// A whole `segments.json`; fails as a whole.
Result<std::vector<LiveSegment>> read_segments_file(std::string_view text);

}  // namespace kavro::live
