// transcription/voiceprint_naming.h
// Names the speakers of one audio file's segments after the stored
// voiceprints they match: per speaker key the longest segment is embedded,
// scored against every "3dspeaker" voiceprint by cosine similarity, and a
// score of 0.45 or more names that speaker. Runs on the job's thread and
// blocks while the extraction runs; changes only the given segments.
#pragma once

#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/voiceprint_backend.h"

namespace kavro::transcription {

// Fails only when the voiceprint store cannot be read or the backend check
// fails; a failed extraction is logged and leaves the segments unnamed.
Status apply_voiceprints(const AppPaths& app, const stt::EmbeddingExtractor& extractor,
                         const std::string& audio_path, std::vector<Json>& segments);

}  // namespace kavro::transcription
