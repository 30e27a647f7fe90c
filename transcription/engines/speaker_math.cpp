// transcription/engines/speaker_math.cpp
// Sums run in index order, one term at a time, so the threshold cases (7/20,
// 9/20) come out exact.
#include "transcription/engines/speaker_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.h"

namespace kavro::stt {
namespace {

// b - a as a double without signed overflow.
double difference(int64_t a, int64_t b) {
  // Unsigned subtraction wraps modulo 2^64 and so gives the exact size of the gap; for a =
  // INT64_MIN and b = INT64_MAX it is 2^64 - 1, which then rounds to a double.
  const uint64_t ua = static_cast<uint64_t>(a);
  const uint64_t ub = static_cast<uint64_t>(b);
  if (b >= a) return static_cast<double>(ub - ua);
  return -static_cast<double>(ua - ub);
}

}  // namespace

double cosine_similarity(const Embedding& a, const Embedding& b) {
  // Extra components of the longer vector are ignored, so {3,4,99} against {3,4} gives 1.
  const size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0;
  double dot = 0.0;
  double aa = 0.0;
  double bb = 0.0;
  for (size_t k = 0; k < n; ++k) {
    dot += a[k] * b[k];
    aa += a[k] * a[k];
    bb += b[k] * b[k];
  }
  // Sums that overflow to infinity pass this check and give inf / inf = NaN, which both callers
  // skip.
  if (aa == 0.0 || bb == 0.0) return 0.0;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

std::optional<int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    // Values above INT64_MAX are refused rather than wrapped to negatives.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> member_i64(const Json& segment, const char* key) {
  const Json* v = json_member(segment, key);
  return v == nullptr ? std::nullopt : json_i64(*v);
}

std::vector<ClusterItem> cluster_items(const std::vector<Json>& segments,
                                       const EmbeddingTable& table) {
  std::vector<ClusterItem> items;
  for (const Json& seg : segments) {
    const Json* id = json_member(seg, "id");
    if (id == nullptr || !id->is_string()) continue;
    ClusterItem item;
    item.id = id->get<std::string>();
    // A missing or float bound counts as 0: a start of 6000.0 with end 9000 gives 9 s, not 3 s.
    const int64_t start = member_i64(seg, "startMs").value_or(0);
    const int64_t end = member_i64(seg, "endMs").value_or(0);
    item.duration_s = difference(start, end) / 1000.0;
    // The pointer aims into the caller's table, which must outlive the items and the walk that
    // reads them.
    if (auto it = table.find(item.id); it != table.end()) item.embedding = &it->second;
    items.push_back(std::move(item));
  }
  return items;
}

SpeakerClusters cluster_speakers(const std::vector<ClusterItem>& items) {
  SpeakerClusters out;
  std::vector<Embedding>& centroids = out.centroids;
  std::vector<size_t> members;
  // Stays 0 until the first usable item, so leading short or embedding-less items get speaker 0
  // before any centroid exists.
  size_t current = 0;
  for (const ClusterItem& item : items) {
    const bool usable = item.embedding != nullptr && item.duration_s >= kSpeakerMinSeconds;
    if (usable) {
      ++out.participating;
      const Embedding& x = *item.embedding;
      std::optional<size_t> best;
      double best_score = 0.0;
      for (size_t c = 0; c < centroids.size(); ++c) {
        const double s = cosine_similarity(x, centroids[c]);
        if (std::isnan(s)) continue;
        // Strict > keeps the first centroid on equal scores; !best lets the first non-NaN score
        // win even when it is negative.
        if (!best || s > best_score) {
          best = c;
          best_score = s;
        }
      }
      // A best score below 0.35, or no comparable centroid at all, opens a new speaker.
      if (best && best_score >= kSpeakerJoinSimilarity) {
        Embedding& c = centroids[*best];
        const double n = static_cast<double>(members[*best]);
        const size_t common = std::min(x.size(), c.size());
        // Running mean over n members: centroid (1,1,5) with n = 1 joined by (3,1) becomes
        // ((1+3)/2, (1+1)/2, 5) = (2,1,5); components past the common length stay as they are.
        for (size_t k = 0; k < common; ++k) c[k] = (c[k] * n + x[k]) / (n + 1.0);
        ++members[*best];
        current = *best;
      } else {
        centroids.push_back(x);
        members.push_back(1);
        current = centroids.size() - 1;
      }
    }
    // A later item with the same id overwrites the earlier assignment in the map.
    out.assignments[item.id] = current;
  }
  out.speakers = centroids.size();
  return out;
}

void fold_expected_speakers(SpeakerClusters& clusters, std::optional<uint64_t> expected) {
  // Leaves the centroids and the speakers count as they were; only the indices change.
  if (!expected || *expected == 0 || *expected >= clusters.speakers) return;
  for (auto& [id, index] : clusters.assignments) {
    if (index >= *expected) index = 0;
  }
}

void apply_speaker_labels(std::vector<Json>& segments, const SpeakerClusters& clusters) {
  for (Json& seg : segments) {
    const Json* id = json_member(seg, "id");
    if (id == nullptr || !id->is_string()) continue;
    auto it = clusters.assignments.find(id->get<std::string>());
    // Ids with no assignment fall back to 0, as items do in the walk.
    const size_t k = it == clusters.assignments.end() ? 0 : it->second;
    seg["speakerId"] = "spk-" + std::to_string(k + 1);
    seg["speakerName"] = "发言人" + std::to_string(k + 1);
    // Written as a number, so record_speaker_key passes over it and takes speakerId for segments
    // labelled here.
    seg["rawSpeaker"] = static_cast<uint64_t>(k);
  }
}

std::optional<std::string> record_speaker_key(const Json& segment) {
  for (const char* key : {"rawSpeaker", "speakerId", "speakerName"}) {
    const Json* v = json_member(segment, key);
    // Non-string values are passed over, so {rawSpeaker: 3, speakerName: "n"} gives "n".
    if (v != nullptr && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

Json VoiceprintCandidate::to_json() const {
  return Json{{"id", id}, {"speakerKey", speaker_key}, {"startMs", start_ms}, {"endMs", end_ms}};
}

std::vector<VoiceprintCandidate> voiceprint_candidates(const std::vector<Json>& segments) {
  std::vector<VoiceprintCandidate> out;
  std::map<std::string, size_t> by_key;
  for (const Json& seg : segments) {
    std::optional<std::string> key = record_speaker_key(seg);
    if (!key) continue;
    std::optional<int64_t> start = member_i64(seg, "startMs");
    std::optional<int64_t> end = member_i64(seg, "endMs");
    if (!start || !end || *end <= *start) continue;
    const Json* id = json_member(seg, "id");
    VoiceprintCandidate c{id ? *id : Json(nullptr), *key, *start, *end};
    // by_key holds the index in out of each key's kept candidate, which keeps out in order of
    // first appearance.
    auto [it, inserted] = by_key.emplace(*key, out.size());
    if (inserted) {
      out.push_back(std::move(c));
      continue;
    }
    VoiceprintCandidate& kept = out[it->second];
    // Lengths as unsigned differences: end > start, so they cannot overflow.
    const uint64_t kept_len =
        static_cast<uint64_t>(kept.end_ms) - static_cast<uint64_t>(kept.start_ms);
    const uint64_t len = static_cast<uint64_t>(*end) - static_cast<uint64_t>(*start);
    // Strict > keeps the earlier segment when lengths are equal.
    if (len > kept_len) kept = std::move(c);
  }
  return out;
}

Embedding numbers_of(const Json& array) {
  Embedding out;
  if (!array.is_array()) return out;
  for (const Json& v : array) {
    // Null, strings and other non-numbers are dropped, so ["x",1,null,0] gives {1,0}.
    if (v.is_number()) out.push_back(v.get<double>());
  }
  return out;
}

std::vector<VoiceprintRef> matching_voiceprints(const std::vector<Json>& records) {
  std::vector<VoiceprintRef> out;
  for (const Json& r : records) {
    const Json* backend = json_member(r, "backend");
    if (backend == nullptr || !backend->is_string() || backend->get<std::string>() != "3dspeaker") {
      continue;
    }
    VoiceprintRef ref;
    const Json* id = json_member(r, "id");
    const Json* name = json_member(r, "name");
    ref.id = id ? *id : Json(nullptr);
    ref.name = name ? *name : Json(nullptr);
    if (const Json* e = json_member(r, "embedding"); e != nullptr && e->is_array()) {
      // An array holding no numbers gives an empty embedding, which cosine_similarity scores 0,
      // below the naming score.
      ref.embedding = numbers_of(*e);
    }
    out.push_back(std::move(ref));
  }
  return out;
}

std::optional<size_t> best_voiceprint(const Embedding& x,
                                      const std::vector<VoiceprintRef>& prints) {
  std::optional<size_t> best;
  double best_score = 0.0;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (!prints[i].embedding) continue;
    const double s = cosine_similarity(x, *prints[i].embedding);
    if (std::isnan(s)) continue;
    // Unlike the clustering walk, >= moves a tie to the later voiceprint.
    if (!best || s >= best_score) {
      best = i;
      best_score = s;
    }
  }
  if (best && best_score >= kVoiceprintNameScore) return best;
  return std::nullopt;
}

Embedding average_embeddings(const std::vector<Embedding>& embeddings) {
  std::vector<const Embedding*> kept;
  for (const Embedding& e : embeddings) {
    if (!e.empty()) kept.push_back(&e);
  }
  if (kept.empty()) return {};
  size_t n = kept.front()->size();
  // Cut to the shortest kept length: vectors of 192 and 190 components average over 190.
  for (const Embedding* e : kept) n = std::min(n, e->size());
  Embedding mean(n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    double sum = 0.0;
    for (const Embedding* e : kept) sum += (*e)[k];
    mean[k] = sum / static_cast<double>(kept.size());
  }
  double squares = 0.0;
  for (double v : mean) squares += v * v;
  // A zero mean, as from {1,-2} and {-1,2}, is returned as zeros instead of being divided by 0;
  // {3,4} alone becomes (0.6, 0.8).
  if (squares > 0.0) {
    const double norm = std::sqrt(squares);
    for (double& v : mean) v /= norm;
  }
  return mean;
}

}  // namespace kavro::stt
