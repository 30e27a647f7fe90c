// transcription/engines/engine_table.h
// The engine table: for each ProviderConfig variant its engine id, its model
// id and its adapter (one shared stateless instance each). Record creation,
// single-file transcription and note transcription all derive the engine
// and model from here. Read-only; any thread.
#pragma once

#include <string>

#include "models/engine_config.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::stt {

struct EngineEntry {
  std::string engine_id;
  std::string model_id;
  const BatchSttAdapter& adapter;
};

// The row of the settings' variant; the model from the settings where the
// variant has one (whisper; qwen3 and moss when named).
EngineEntry engine_entry(const models::ProviderConfig& config);

// The settings' expected speakers (funasr, whisper, whisperx), else none.
std::optional<uint64_t> expected_speakers_of(const models::ProviderConfig& config);

}  // namespace kavro::stt
