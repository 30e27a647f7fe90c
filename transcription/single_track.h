// transcription/single_track.h
// The transcription of one audio file of a record: the engine settings of
// the record (or, for a live or editor record without any, those configured
// for its language, with an installed model standing in for one that is not:
// stt::configured_engine), the model check, the hotwords, the adapter call, the
// hotword corrections of the texts, speaker naming, and the audio length.
// Runs on the job's own thread and blocks while the engine runs; writes
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "models/engine_config.h"
#include "transcription/job_context.h"

namespace kavro::transcription {

struct TrackOutcome {
  std::string text;
  std::vector<Json> segments;
  std::optional<uint64_t> duration_ms;
};

inline constexpr char kMissingEngineConfig[] = "本地转写缺少引擎配置";

// The request fields a record gives, with the engine and model to use.
struct TrackPlan {
  stt::SttRequest request;
  std::string engine_id;
  std::string model_id;
  std::vector<Json> terms;  // the active hotword terms
};

// The engine a job on `record` runs: the record's own settings, or those
// configured for its language when it has none (a live or editor record, whose
// `engine` and `modelId` name no local engine). Fails with
// kMissingEngineConfig when its settings do not decode.
struct TrackEngine {
  models::ProviderConfig config;
  std::string engine_id;
  std::string model_id;
};
Result<TrackEngine> track_engine(const JobContext& ctx, const Json& record);

// Steps up to the adapter call: settings, model check, model folder, hotwords,
// context and language.
Result<TrackPlan> plan_single_track(const JobContext& ctx, const Json& record,
                                    const std::string& audio_path);

Result<TrackOutcome> transcribe_single_track(const JobContext& ctx, const Json& record,
                                             const std::string& audio_path);

}  // namespace kavro::transcription
