// transcription/voiceprints.h
// Voiceprints: named speaker embeddings in the store "local-voiceprints".
// Creating one extracts embeddings of chosen segments of a transcription
// record (from the track file of each segment's source on a dual-channel
// record), averages them, stores the voiceprint and names the record's
// segments of the same speakers. Also update, list, delete and the backend's
// status. Free functions on the stores; creation blocks while the voiceprint
// script runs, so it belongs on a blocking worker. Any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/voiceprint_backend.h"
#include "transcription/job_context.h"

namespace kavro::transcription {

inline constexpr char kVoiceprintStore[] = "local-voiceprints";
inline constexpr char kVoiceprintModelMissing[] = "本地声纹模型未安装，请先在设置中下载声纹模型";

// {"backend": "3dspeaker" | null, "modelInstalled": bool}; creates the model
// folder when missing (its error is the answer).
Result<Json> voiceprint_backend_status(const AppPaths& app);

// `local_transcription_create_voiceprint` with `input` {sampleRecordId, name,
// sampleSegmentIds}; answers the stored voiceprint.
Result<Json> create_voiceprint(const AppPaths& app, const Clock& clock,
                               const stt::EmbeddingExtractor& extractor, const Json& input);
// The same with the voiceprint script (children tracked by the context).
Result<Json> create_voiceprint(const JobContext& ctx, const Json& input);

// `local_transcription_update_voiceprint`: stamps `updatedAt` and saves the
// object whole (replacing the same id or appending).
Result<Json> update_voiceprint(const AppPaths& app, const Clock& clock, const Json& voiceprint);

// Newest `createdAt` first.
Result<std::vector<Json>> list_voiceprints(const AppPaths& app);

// An id that is not stored is no error.
Status delete_voiceprint(const AppPaths& app, std::string_view id);

}  // namespace kavro::transcription
