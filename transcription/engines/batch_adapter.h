// transcription/engines/batch_adapter.h
// The batch engine adapter frame: the request one adapter takes (SttRequest),
// the text and segments it returns (SttOutput), the interface the seven
// engines implement (BatchSttAdapter) and the context a call runs in
// (SttContext: folders, model sources, network region, child tracking).
// Adapters are stateless and shared; `transcribe` blocks its caller's thread
// until the engine's children have ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "models/engine_config.h"
#include "models/model_sources.h"
#include "transcription/engines/child_registry.h"

namespace kavro::stt {

// What a call of an adapter runs with: the program's folders, where models
// come from, the network region ("cn" or "global", the same for the whole
// process) and, when set, the registry that tracks every child so the program
// can stop them when it ends.
struct SttContext {
  AppPaths app{std::nullopt, std::nullopt, std::nullopt};
  models::ModelSources sources;
  std::function<std::string()> net_region;
  std::shared_ptr<ChildRegistry> children;  // null: children are not tracked
};

// One audio file and the engine settings to transcribe it with.
struct SttRequest {
  std::optional<uint64_t> expected_speakers;
  models::ProviderConfig provider;
  std::string audio_path;
  std::filesystem::path model_dir;
  std::string hotwords;  // active terms joined by single blanks; "" when none
  std::optional<std::string> prior_context;
  std::optional<std::string> language;  // trimmed, never blank
};

// The whole transcript and its segments (normally JSON objects).
struct SttOutput {
  std::string text;
  std::vector<Json> segments;
};

class BatchSttAdapter {
 public:
  virtual ~BatchSttAdapter() = default;
  // The engine id ("whisper", ...).
  virtual std::string_view engine() const = 0;
  // Transcribes the request's audio; a failure is the user-facing message.
  virtual Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const = 0;
};

}  // namespace kavro::stt
