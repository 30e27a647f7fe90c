// transcription/engines/voiceprint_backend.cpp
#include "transcription/engines/voiceprint_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/path_text.h"
#include "models/model_status.h"
#include "models/python_envs.h"
#include "models/script_runners.h"
#include "transcription/engines/child_registry.h"
#include "transcription/engines/output_normalise.h"
#include "transcription/engines/scratch_dir.h"

namespace kavro::stt {
namespace fs = std::filesystem;
namespace {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Writes the whole text to a new owner-only file; the system error on failure.
Status write_private_file(const fs::path& path, const std::string& text) {
  // 0600 keeps the file to its owner; O_CLOEXEC keeps the descriptor out of any process started
  // while it is open; O_TRUNC empties an earlier file at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(os_error_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop advances by n; EINTR retries with nothing
    // written.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Error(os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // Errors reported by close are returned too, not only those of write.
  if (::close(fd) != 0) return Error(os_error_text(errno));
  return Status::Ok();
}

}  // namespace

Result<fs::path> sherpa_model_path(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path dir,
                         models::engine_model_dir(app, kVoiceprintEngine, kVoiceprintModel));
  return dir / kVoiceprintModelFile;
}

Result<bool> voiceprint_backend_available(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path model, sherpa_model_path(app));
  std::error_code ec;
  // symlink_status does not follow links, so a link at the model path counts even when its target
  // is missing; a status error reads as unavailable rather than as an error.
  const fs::file_status st = fs::symlink_status(model, ec);
  return !ec && fs::exists(st);
}

Json extraction_request(const Json& segment) {
  Json request = Json::object();
  for (const char* key : {"endMs", "id", "startMs"}) {
    auto it = segment.is_object() ? segment.find(key) : segment.end();
    // Missing keys and non-object segments give null values, so every request has the same three
    // keys.
    request[key] = segment.is_object() && it != segment.end() ? *it : Json(nullptr);
  }
  return request;
}

std::string segments_file_text(const std::vector<Json>& segments) {
  Json array = Json::array();
  for (const Json& s : segments) array.push_back(extraction_request(s));
  return array.dump();
}

Result<EmbeddingTable> embeddings_from_stdout(std::string_view output) {
  KAVRO_ASSIGN_OR_RETURN(Json doc, parse_funasr_json(output));
  EmbeddingTable table;
  // A parsed document of the wrong shape is an empty table, not an error; only the parser's
  // failure propagates.
  if (!doc.is_object()) return table;
  auto list = doc.find("embeddings");
  if (list == doc.end() || !list->is_array()) return table;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    auto embedding = entry.find("embedding");
    if (id == entry.end() || !id->is_string()) continue;
    if (embedding == entry.end() || !embedding->is_array()) continue;
    Embedding numbers = numbers_of(*embedding);
    // Entries without numbers are dropped, so every table value is non-empty; a repeated id keeps
    // its last entry.
    if (numbers.empty()) continue;
    table[id->get<std::string>()] = std::move(numbers);
  }
  return table;
}

Result<EmbeddingTable> ScriptEmbeddingExtractor::extract(const std::string& audio_path,
                                                         const std::vector<Json>& segments) const {
  // An empty request makes no scratch directory and starts no process.
  if (segments.empty()) return EmbeddingTable{};
  KAVRO_ASSIGN_OR_RETURN(ScratchDir scratch, ScratchDir::create());
  const fs::path segments_file = scratch.path() / "segments.json";
  std::string text;
  // Serialising can throw a Json::exception; its message becomes the returned error.
  try {
    text = segments_file_text(segments);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  // The system message is appended to kSegmentsWriteFailed.
  if (Status written = write_private_file(segments_file, text); !written.ok()) {
    return Error(kSegmentsWriteFailed + written.message());
  }
  KAVRO_ASSIGN_OR_RETURN(std::string script,
                         models::bridge_script_path(ctx_.app, kVoiceprintScript));
  KAVRO_ASSIGN_OR_RETURN(fs::path model, sherpa_model_path(ctx_.app));
  const std::vector<std::string> args = {script,
                                         utf8_lossy(audio_path),
                                         "--model",
                                         path_to_text(model),
                                         "--segments-json-file",
                                         path_to_text(segments_file)};
  KAVRO_ASSIGN_OR_RETURN(std::string python, models::ensure_sherpa_venv(ctx_.app));
  KAVRO_ASSIGN_OR_RETURN(fs::path cache,
                         models::engine_model_dir(ctx_.app, kVoiceprintEngine, kVoiceprintModel));
  // The lambda holds a plain pointer, used only within this call while ctx_ keeps the registry.
  ChildRegistry* registry = ctx_.children.get();
  KAVRO_ASSIGN_OR_RETURN(std::string printed,
                         models::run_python_with_model_cache(
                             python, args, cache, [registry](const ProcessOptions& options) {
                               return run_tracked(registry, options);
                             }));
  // scratch lives until this return, so the segments file stays on disk for the whole child run
  // that reads it by path.
  return embeddings_from_stdout(printed);
}

Result<EmbeddingTable> TableEmbeddingExtractor::extract(const std::string& audio_path,
                                                        const std::vector<Json>& segments) const {
  if (segments.empty()) return EmbeddingTable{};
  {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so failing calls show in calls() too; empty requests return
    // earlier and are not recorded.
    calls_.push_back({audio_path, segments});
  }
  if (error_) return Error(*error_);
  EmbeddingTable out;
  for (const Json& s : segments) {
    auto id = s.is_object() ? s.find("id") : s.end();
    // Segments without a string id, or whose id the table lacks, get no entry.
    if (!s.is_object() || id == s.end() || !id->is_string()) continue;
    if (auto it = table_.find(id->get<std::string>()); it != table_.end()) {
      out[it->first] = it->second;
    }
  }
  return out;
}

std::vector<TableEmbeddingExtractor::Call> TableEmbeddingExtractor::calls() const {
  // Returns a copy taken under the lock, so the caller reads it without holding mu_.
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace kavro::stt
