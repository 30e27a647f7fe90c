// transcription/engines/speaker_clustering.h
// Speaker separation of one audio file's whisper segments: one CAM++
// embedding per segment from the voiceprint backend, the clustering walk,
// the fold to the expected number of speakers and the labels; or one speaker
// for every segment when the embeddings cannot be had. Edits the caller's
// segments in place; blocks the caller's thread while the extraction runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/voiceprint_backend.h"

namespace kavro::stt {

// The only error is the availability check's (model folder). A missing model
// leaves the segments unlabelled; a failed extraction labels one speaker.
Status assign_campp_speakers(const AppPaths& app, const EmbeddingExtractor& extractor,
                             const std::string& audio_path, std::vector<Json>& segments,
                             std::optional<uint64_t> expected_speakers);

}  // namespace kavro::stt
