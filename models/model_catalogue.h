// models/model_catalogue.h
// The fixed catalogue of offline speech models (eleven rows, in the order of
// the status list): engine, id, label, the downloadable files with sizes and
// digests, or for the Python engines only an approximate size. Addresses and
// digests come from ModelSources. Plain values; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(SttModelEntry row, stt_model_entry(sources, "whisper", "small-q5_1"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/model_sources.h"

namespace kavro::models {

struct SttModelFile {
  std::string name;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

// One row: a several-file model (`files`), a single-file model (`url`,
// `sha256`), or a Python model (neither; its engine's tooling fetches it).
struct SttModelEntry {
  std::string engine;
  std::string id;
  std::string label;
  std::string url;
  std::string sha256;
  std::vector<SttModelFile> files;
  uint64_t size_bytes = 0;
};

// One file to fetch: the name inside the model folder, the primary address,
// the expected digest ("" when unknown) and size (0 when unknown).
struct DownloadTarget {
  std::string file_name;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

// Every row, in catalogue order.
std::vector<SttModelEntry> stt_model_catalogue(const ModelSources& sources);

// The row of exactly (engine, id); else "未知的 STT 模型：<engine>/<id>".
Result<SttModelEntry> stt_model_entry(const ModelSources& sources, std::string_view engine,
                                      std::string_view id);

// The single file's name of a whisper or sherpa model; none otherwise.
std::optional<std::string> model_file_name(std::string_view engine, std::string_view id);

// The files a row downloads: its `files`, or one file named by
// model_file_name (else the id), or none for a Python model.
std::vector<DownloadTarget> model_download_targets(const SttModelEntry& entry);

// The digest key of one file, e.g. "whisper/small-q5_1/ggml-small-q5_1.bin".
std::string model_digest_key(std::string_view engine, std::string_view id,
                             std::string_view file_name);

}  // namespace kavro::models
