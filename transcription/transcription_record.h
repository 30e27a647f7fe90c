// transcription/transcription_record.h
// The Transcription record of the store "local-transcriptions": building a
// new queued record from a page request, the speaker labels of the two
// tracks of a dual-channel recording, the segment order and the transcript
// text of a segment list. Pure functions on JSON values (creation reads the
// engine configuration file); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "store/recording_record.h"

namespace kavro::transcription {

// A new record (`local:<uuid>`, status "queued") for `source_path` with the
// page's `options` (language, providerConfig, expectedSpeakers,
// hotwordPackageId, priorContext); the engine configuration is resolved and
// stored in `providerConfig`. Touches no store.
Result<Json> create_queued_record(const AppPaths& app, const Clock& clock,
                                  std::string_view source_path, const Json& options);

// The labels of a track ("mic" or "system").
struct TrackLabels {
  const char* source;
  const char* speaker_id;
  const char* speaker_name;
};
TrackLabels track_labels(std::string_view label);

// Gives the track's segments its labels: `source`, `speakerId` and
// `speakerName` from the track; the `id` prefixed with the track ("mic-seg-1")
// and `rawSpeaker` as "<track>:<old value as text>", so the two parties'
// segments never share an id or a speaker key.
void label_track_segments(std::vector<Json>& segments, std::string_view label);

// Stable sort by (startMs as a signed 64-bit integer, else 0; `mic` first).
void sort_segments(std::vector<Json>& segments);

// One line "<speakerName>：<trimmed text>" per segment with a non-blank text,
// joined by an empty line.
std::string transcript_of(const std::vector<Json>& segments);

// `text` with its speaker names following `after`, when it was composed
// block by block from `before` (one "<speakerName>：..." block per segment
// with a non-blank text, joined by an empty line, as transcript_of and the
// live save write it; `before` and `after` hold the same segments, named
// before and after a change). Absent when it was not composed so (an
// engine's own text, or one edited since): such a text names no speaker.
std::optional<std::string> renamed_transcript(const std::string& text,
                                              const std::vector<Json>& before,
                                              const std::vector<Json>& after);

// A record's string value under `key`, or `fallback`.
std::string text_or(const Json& record, const char* key, const std::string& fallback);

}  // namespace kavro::transcription
