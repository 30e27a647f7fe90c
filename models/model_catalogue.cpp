// models/model_catalogue.cpp
#include "models/model_catalogue.h"

namespace kavro::models {
namespace {

// Converts GiB to bytes and truncates: gib(0.6) = 0.6 × 1073741824 = 644245094.4, which becomes
// 644245094.
constexpr uint64_t gib(double n) { return static_cast<uint64_t>(n * 1073741824.0); }

// Used both as the sherpa file name in model_file_name and as the last segment of the sherpa
// download address, so the name fetched and the name looked for match.
constexpr char kCamppFile[] = "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";

// Leaves url, sha256 and files empty, so model_download_targets gives nothing for this row and
// ensure_disk_room falls back to `size`.
SttModelEntry python_row(const char* engine, const char* id, const char* label, uint64_t size) {
  return SttModelEntry{engine, id, label, "", "", {}, size};
}

// Keys the digest by engine, id and file name, with the id standing in when model_file_name has no
// name. For example, whisper small-q5_1 is looked up as "whisper/small-q5_1/ggml-small-q5_1.bin".
SttModelEntry single_file_row(const ModelSources& sources, const char* engine, const char* id,
                              const char* label, std::string url, uint64_t size) {
  std::string name = model_file_name(engine, id).value_or(id);
  return SttModelEntry{
      engine, id,  label, std::move(url), sources.digest(model_digest_key(engine, id, name)),
      {},     size};
}

}  // namespace

std::string model_digest_key(std::string_view engine, std::string_view id,
                             std::string_view file_name) {
  return std::string(engine) + "/" + std::string(id) + "/" + std::string(file_name);
}

std::optional<std::string> model_file_name(std::string_view engine, std::string_view id) {
  // Only these three whisper ids have a file name; any other whisper id gets none.
  if (engine == "whisper") {
    if (id == "small-q5_1" || id == "medium-q5_0" || id == "large-v3-turbo-q5_0") {
      return "ggml-" + std::string(id) + ".bin";
    }
    return std::nullopt;
  }
  // Every sherpa id maps to the same file, whatever its id.
  if (engine == "sherpa") return std::string(kCamppFile);
  return std::nullopt;
}

// The order of the push_back calls is the catalogue order that callers list and search.
std::vector<SttModelEntry> stt_model_catalogue(const ModelSources& s) {
  const std::string whisper_base = s.hub + "wexholm/whisper.cpp/resolve/main/";
  const std::string vibe_base = s.hub + "microsoft/VibeVoice-ASR-BitNet/resolve/main/";
  // Both files of the several-file model share one digest prefix, "vibeasr/vibeasr-bitnet-1.5b/",
  // followed by the file's own name.
  auto vibe_file = [&](const char* name, uint64_t size) {
    return SttModelFile{name, vibe_base + name,
                        s.digest(model_digest_key("vibeasr", "vibeasr-bitnet-1.5b", name)), size};
  };
  std::vector<SttModelEntry> rows;
  rows.push_back(python_row("funasr", "funasr-paraformer",
                            "FunASR SeACo-Paraformer（本地·中文·带标点与说话人分离，~2.1 GiB）",
                            2218608047ULL));
  rows.push_back(python_row("qwen3", "qwen3-asr-1.7b-8bit",
                            "Qwen3-ASR 1.7B（本地·Apple Silicon MLX 8-bit，推荐，~2 GiB）",
                            gib(2)));
  rows.push_back(python_row("qwen3", "qwen3-asr-0.6b-4bit",
                            "Qwen3-ASR 0.6B（本地·Apple Silicon MLX 4-bit，极速，~0.6 GiB）",
                            gib(0.6)));
  rows.push_back(python_row(
      "moss", "moss-transcribe-8bit",
      "MOSS-Transcribe-Diarize 0.9B（本地·说话人分离·时间戳，Apple Silicon MLX 8-bit，~1.1 GiB）",
      gib(1.1)));
  rows.push_back(single_file_row(s, "whisper", "small-q5_1", "Whisper small (q5_1, ~190 MB)",
                                 whisper_base + "ggml-small-q5_1.bin", 190085487ULL));
  rows.push_back(single_file_row(s, "whisper", "medium-q5_0", "Whisper medium (q5_0, ~539 MB)",
                                 whisper_base + "ggml-medium-q5_0.bin", 539212467ULL));
  rows.push_back(single_file_row(s, "whisper", "large-v3-turbo-q5_0",
                                 "Whisper large-v3-turbo (q5_0, ~574 MB)",
                                 whisper_base + "ggml-large-v3-turbo-q5_0.bin", 574041195ULL));
  // url and sha256 are left empty so that the `files` list is what gets downloaded. size_bytes
  // 1695957664 is the two file sizes added: 703080064 + 992877600.
  SttModelEntry vibe{"vibeasr",
                     "vibeasr-bitnet-1.5b",
                     "VibeVoice-ASR-BitNet 1.5B（本地·CPU，中英法等 7 语种，~1.6 GiB）",
                     "",
                     "",
                     {vibe_file("vibeasr-vae-encoder-i8_s.gguf", 703080064ULL),
                      vibe_file("vibeasr-lm-i2_s-embed-q6_k.gguf", 992877600ULL)},
                     1695957664ULL};
  rows.push_back(std::move(vibe));
  rows.push_back(python_row("mlx", "whisper-large-v3-turbo",
                            "MLX-Whisper large-v3-turbo（本地·Apple Silicon，~1.5 GiB）",
                            gib(1.5)));
  rows.push_back(python_row("whisperx", "whisperx-latest",
                            "WhisperX large-v3（本地·CPU，转写 + 词级对齐，~3 GiB）", gib(3)));
  rows.push_back(single_file_row(
      s, "sherpa", "3dspeaker-campplus",
      "3D-Speaker CAM++ 声纹模型（sherpa-onnx·本地说话人识别，~28 MB）",
      s.code_host + "k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/" + kCamppFile,
      28281138ULL));
  return rows;
}

Result<SttModelEntry> stt_model_entry(const ModelSources& sources, std::string_view engine,
                                      std::string_view id) {
  // Rebuilds the whole catalogue on every call, then moves out the first row whose engine and id
  // both match exactly.
  for (SttModelEntry& row : stt_model_catalogue(sources)) {
    if (row.engine == engine && row.id == id) return std::move(row);
  }
  return NotFound("未知的 STT 模型：" + std::string(engine) + "/" + std::string(id));
}

std::vector<DownloadTarget> model_download_targets(const SttModelEntry& entry) {
  std::vector<DownloadTarget> out;
  // `files` wins over `url`, so a row with several files never looks at its single-file fields.
  if (!entry.files.empty()) {
    for (const SttModelFile& f : entry.files) out.push_back({f.name, f.url, f.sha256, f.size});
    return out;
  }
  // Python rows stop here with no targets.
  if (entry.url.empty()) return out;
  // The id stands in as the file name when model_file_name gives none.
  out.push_back({model_file_name(entry.engine, entry.id).value_or(entry.id), entry.url,
                 entry.sha256, entry.size_bytes});
  return out;
}

}  // namespace kavro::models
