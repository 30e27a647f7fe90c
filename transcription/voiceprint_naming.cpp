// transcription/voiceprint_naming.cpp
#include "transcription/voiceprint_naming.h"

#include <map>

#include "base/log.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"
#include "transcription/engines/speaker_math.h"
#include "transcription/voiceprints.h"

namespace kavro::transcription {

// The voiceprint store is read before any early return, so an unreadable store fails the call even
// when there are no segments, as the test with an empty segment list expects.
Status apply_voiceprints(const AppPaths& app, const stt::EmbeddingExtractor& extractor,
                         const std::string& audio_path, std::vector<Json>& segments) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, store::list_store(app, kVoiceprintStore));
  if (segments.empty() || records.empty()) return Status::Ok();
  const std::vector<stt::VoiceprintCandidate> candidates = stt::voiceprint_candidates(segments);
  if (candidates.empty()) return Status::Ok();
  // The backend check comes after the cheap emptiness checks, so without stored voiceprints or
  // candidates the model is never looked for.
  KAVRO_ASSIGN_OR_RETURN(bool available, stt::voiceprint_backend_available(app));
  if (!available) return Status::Ok();
  const std::vector<stt::VoiceprintRef> prints = stt::matching_voiceprints(records);
  if (prints.empty()) return Status::Ok();

  std::vector<Json> requests;
  for (const stt::VoiceprintCandidate& c : candidates) requests.push_back(c.to_json());
  // One extraction covers every candidate; the table it answers is keyed by each request's id,
  // which is why candidates without a string id are skipped below.
  Result<stt::EmbeddingTable> table = extractor.extract(audio_path, requests);
  if (!table.ok()) {
    logging::log_warn(kSttLogTarget, "[stt] 声纹匹配失败，保留转写结果：" + table.error());
    return Status::Ok();
  }
  // Speaker key to best-matching voiceprint; the pointers point into `prints`, which lives until
  // the function returns.
  std::map<std::string, const stt::VoiceprintRef*> named;
  for (const stt::VoiceprintCandidate& c : candidates) {
    if (!c.id.is_string()) continue;
    auto it = table->find(c.id.get<std::string>());
    if (it == table->end()) continue;
    if (std::optional<size_t> best = stt::best_voiceprint(it->second, prints)) {
      named[c.speaker_key] = &prints[*best];
    }
  }
  if (named.empty()) return Status::Ok();
  // Every segment that shares a matched key is named, not only the embedded candidate; segments of
  // unmatched keys keep their labels.
  for (Json& seg : segments) {
    std::optional<std::string> key = stt::record_speaker_key(seg);
    if (!key) continue;
    auto it = named.find(*key);
    if (it == named.end()) continue;
    seg["speakerName"] = it->second->name;
    seg["voiceprintId"] = it->second->id;
  }
  return Status::Ok();
}

}  // namespace kavro::transcription
