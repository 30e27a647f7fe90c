// transcription/engines/speaker_clustering.cpp
#include "transcription/engines/speaker_clustering.h"

#include "base/log.h"
#include "models/stt_log_target.h"
#include "transcription/engines/output_normalise.h"
#include "transcription/engines/speaker_math.h"

namespace kavro::stt {
namespace {

// Segments with an id, integer bounds and startMs < endMs, as requests.
std::vector<Json> clustering_requests(const std::vector<Json>& segments) {
  std::vector<Json> requests;
  for (const Json& seg : segments) {
    // The id may be of any type here, so a numeric id is still sent; only cluster_items later
    // demands a string id.
    if (!seg.is_object() || !seg.contains("id")) continue;
    std::optional<int64_t> start = member_i64(seg, "startMs");
    std::optional<int64_t> end = member_i64(seg, "endMs");
    // Float bounds (json_i64 rejects them) and empty or reversed spans are not sent; such segments
    // with a string id still become cluster items and take the current speaker.
    if (!start || !end || *start >= *end) continue;
    requests.push_back(extraction_request(seg));
  }
  return requests;
}

}  // namespace

Status assign_campp_speakers(const AppPaths& app, const EmbeddingExtractor& extractor,
                             const std::string& audio_path, std::vector<Json>& segments,
                             std::optional<uint64_t> expected_speakers) {
  // Returns before the availability check, so an empty list never reports the model-folder error.
  if (segments.empty()) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(bool available, voiceprint_backend_available(app));
  if (!available) {
    logging::log_warn(kSttLogTarget, "[stt] 缺少 3D-Speaker 声纹模型，跳过说话人分离");
    return Status::Ok();
  }
  Result<EmbeddingTable> table = extractor.extract(audio_path, clustering_requests(segments));
  if (!table.ok()) {
    logging::log_warn(kSttLogTarget,
                      "[stt] 说话人分离失败，保留转写结果并按单人输出：" + table.error());
    // The extraction error is logged and not passed on: the transcript keeps its text and every
    // segment gets one speaker.
    label_single_speaker(segments);
    return Status::Ok();
  }
  // The logged counts are taken before the fold, so they show every centroid the walk opened, not
  // the folded number.
  SpeakerClusters clusters = cluster_speakers(cluster_items(segments, *table));
  logging::log_info(kSttLogTarget, "[stt] 说话人分离：" + std::to_string(clusters.speakers) + " 位，" +
                                    std::to_string(clusters.participating) + " 段参与归属");
  // Must run after the walk and before labelling, since it only rewrites the indices that
  // apply_speaker_labels turns into labels.
  fold_expected_speakers(clusters, expected_speakers);
  apply_speaker_labels(segments, clusters);
  return Status::Ok();
}

}  // namespace kavro::stt
