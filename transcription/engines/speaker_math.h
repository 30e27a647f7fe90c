// transcription/engines/speaker_math.h
// The arithmetic of speakers on plain values: cosine similarity, the online
// clustering of segment embeddings into numbered speakers (with the fold of
// surplus speakers), the speaker labels it writes, the speaker key of a
// segment, the naming candidates of a transcript, matching against stored
// voiceprints and the averaged voiceprint embedding. Touches no files; pure
// functions, safe from any thread. Keep -ffast-math away from this file: the
// thresholds are compared exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kavro::stt {

using Embedding = std::vector<double>;
// Segment id -> embedding, as the voiceprint extraction answers it.
using EmbeddingTable = std::map<std::string, Embedding>;

// A centroid is joined at this similarity or above.
inline constexpr double kSpeakerJoinSimilarity = 0.35;
// Segments shorter than this (seconds) never join or open a speaker.
inline constexpr double kSpeakerMinSeconds = 1.5;
// A voiceprint names a speaker at this score or above.
inline constexpr double kVoiceprintNameScore = 0.45;

// Over the first min(len) components: dot / (sqrt(|a|²) * sqrt(|b|²)); 0 when
// that length is 0 or either sum of squares is 0. May be NaN (overflow).
double cosine_similarity(const Embedding& a, const Embedding& b);

// A JSON integer that fits a signed 64-bit value (floating-point numbers
// never do).
std::optional<int64_t> json_i64(const Json& value);
// `segment[key]` as json_i64; none when missing.
std::optional<int64_t> member_i64(const Json& segment, const char* key);

// One segment of the clustering walk.
struct ClusterItem {
  std::string id;
  double duration_s = 0;  // (endMs - startMs) / 1000; a missing or bad bound counts 0
  const Embedding* embedding = nullptr;  // into the table; null when it has none
};

// The work items of a segment list: one per segment with a string id.
std::vector<ClusterItem> cluster_items(const std::vector<Json>& segments,
                                       const EmbeddingTable& table);

struct SpeakerClusters {
  std::map<std::string, size_t> assignments;  // segment id -> speaker index
  std::vector<Embedding> centroids;           // one per speaker
  size_t speakers = 0;                        // centroids opened
  size_t participating = 0;                   // items long enough with an embedding
};

// The walk in list order: a short item or one without an embedding takes the
// current speaker; otherwise it joins the first best centroid at >= 0.35
// (running mean over the common length) or opens a new one. A NaN similarity
// is never the best.
SpeakerClusters cluster_speakers(const std::vector<ClusterItem>& items);

// With `expected` > 0 and below the number of speakers, every index at or
// above it becomes 0.
void fold_expected_speakers(SpeakerClusters& clusters, std::optional<uint64_t> expected);

// Writes speakerId "spk-<k+1>", speakerName "发言人<k+1>", rawSpeaker k (a
// number) into every object segment with a string id (k = 0 when unassigned).
void apply_speaker_labels(std::vector<Json>& segments, const SpeakerClusters& clusters);

// The first of rawSpeaker, speakerId, speakerName that is a string.
std::optional<std::string> record_speaker_key(const Json& segment);

// A segment standing for one speaker key when naming by voiceprints.
struct VoiceprintCandidate {
  Json id;  // the segment's id value, null when it has none
  std::string speaker_key;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  // {endMs, id, speakerKey, startMs}
  Json to_json() const;
};

// Per speaker key (in order of first appearance) its longest segment with
// integer bounds, endMs > startMs; an equal length keeps the earlier one.
std::vector<VoiceprintCandidate> voiceprint_candidates(const std::vector<Json>& segments);

// A stored voiceprint as matching reads it.
struct VoiceprintRef {
  Json id;                             // null when the record lacks it
  Json name;                           // null when the record lacks it
  std::optional<Embedding> embedding;  // its numbers; none without an array
};

// The stored voiceprints that take part: `backend` exactly "3dspeaker", in
// list order.
std::vector<VoiceprintRef> matching_voiceprints(const std::vector<Json>& records);

// The index of the voiceprint that names `x`: the highest score, the later
// one on equal scores, when that score is >= 0.45; NaN never names.
std::optional<size_t> best_voiceprint(const Embedding& x, const std::vector<VoiceprintRef>& prints);

// The numbers of a JSON array in order (other elements skipped).
Embedding numbers_of(const Json& array);

// The mean over the non-empty embeddings, cut to the shortest, scaled to
// unit length when its sum of squares is above 0; empty when none remain.
Embedding average_embeddings(const std::vector<Embedding>& embeddings);

}  // namespace kavro::stt
