// transcription/engines/voiceprint_backend.h
// The voiceprint backend: the CAM++ speaker model in the model folder
// (engine "sherpa", model "3dspeaker-campplus"), whether it is installed, and
// the extraction of one speaker embedding per transcript segment. Extraction
// sits behind EmbeddingExtractor: ScriptEmbeddingExtractor runs
// sherpa_voiceprint.py in the voiceprint environment (blocking its caller
// until the script ends), TableEmbeddingExtractor answers from a table for
// tests. Stateless apart from the table double's trace; any thread.
//
//   ScriptEmbeddingExtractor extractor(ctx);
//   KAVRO_ASSIGN_OR_RETURN(EmbeddingTable table, extractor.extract(audio, segments));
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/batch_adapter.h"
#include "transcription/engines/speaker_math.h"

namespace kavro::stt {

inline constexpr char kVoiceprintEngine[] = "sherpa";
inline constexpr char kVoiceprintModel[] = "3dspeaker-campplus";
inline constexpr char kVoiceprintModelFile[] = "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";
inline constexpr char kVoiceprintScript[] = "sherpa_voiceprint.py";
inline constexpr char kVoiceprintBackend[] = "3dspeaker";
inline constexpr char kSegmentsWriteFailed[] = "无法写入声纹分段文件：";

// The model file's path (the model folder is created when missing).
Result<std::filesystem::path> sherpa_model_path(const AppPaths& app);

// Whether any file-system entry exists at the model file's path; the error
// is the model folder's.
Result<bool> voiceprint_backend_available(const AppPaths& app);

// {endMs, id, startMs} of a segment, each value copied (null when absent).
Json extraction_request(const Json& segment);
// The compact JSON array of the requests (`segments.json`).
std::string segments_file_text(const std::vector<Json>& segments);
// The table from the script's output: the last JSON line's `embeddings`
// entries with a string id and a numeric array (numbers only, at least one);
// a later entry replaces an earlier one with the same id.
Result<EmbeddingTable> embeddings_from_stdout(std::string_view output);

class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  // One embedding per segment of `audio_path` (only `id`, `startMs` and
  // `endMs` are read); segments it cannot embed are left out.
  virtual Result<EmbeddingTable> extract(const std::string& audio_path,
                                         const std::vector<Json>& segments) const = 0;
};

// The voiceprint script in the voiceprint environment, its children tracked
// through the context's registry.
class ScriptEmbeddingExtractor final : public EmbeddingExtractor {
 public:
  explicit ScriptEmbeddingExtractor(SttContext ctx) : ctx_(std::move(ctx)) {}
  Result<EmbeddingTable> extract(const std::string& audio_path,
                                 const std::vector<Json>& segments) const override;

 private:
  SttContext ctx_;
};

// Answers from a fixed table (entries of the asked ids only) or a fixed
// error, and keeps what it was asked. Test double.
class TableEmbeddingExtractor final : public EmbeddingExtractor {
 public:
  struct Call {
    std::string audio_path;
    std::vector<Json> segments;
  };
  explicit TableEmbeddingExtractor(EmbeddingTable table) : table_(std::move(table)) {}
  void fail_with(std::string message) { error_ = std::move(message); }
  Result<EmbeddingTable> extract(const std::string& audio_path,
                                 const std::vector<Json>& segments) const override;
  std::vector<Call> calls() const;

 private:
  EmbeddingTable table_;
  std::optional<std::string> error_;
  mutable std::mutex mu_;  // guards calls_
  mutable std::vector<Call> calls_;
};

}  // namespace kavro::stt
