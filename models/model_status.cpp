// models/model_status.cpp
#include "models/model_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "models/model_catalogue.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

// Engine and model names come from the page and become folder names below
// local-asr-models. Taken as they are, "..", "." or a path would name a
// folder above or beside it, which a removal would then delete with all it
// holds (lost data) and a download would write into (unsafe input).
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<fs::path> created(fs::path folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return folder;
}

bool needs_runtime(std::string_view engine) {
  return engine == "whisper" || engine == "vibeasr" || engine == "whisperx";
}

// True when `inner` (made absolute, its links resolved as far as it exists)
// lies strictly below `outer`.
bool lies_below(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto [end_b, at_a] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end_b == b.end() && at_a != a.end();
}

// Removes the folder of a pair. Names are refused unless they are plain
// folder names (engine_model_dir), and the folder must lie inside
// local-asr-models once its links are resolved: taken as they are, "..", a
// path or a link would have the removal delete folders above or outside the
// models' folder, the user's own among them: lost data.
Status remove_model_folder(const AppPaths& app, std::string_view provider,
                           std::string_view model_id) {
  KAVRO_ASSIGN_OR_RETURN(fs::path root, models_root(app));
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, engine_model_dir(app, provider, model_id));
  if (!lies_below(folder, root)) {
    return InvalidArgument("未知的 STT 模型：" + std::string(provider) + "/" +
                           std::string(model_id));
  }
  return remove_model_dir(folder);
}

}  // namespace

Result<fs::path> models_root(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  return created(data / "local-asr-models");
}

Result<fs::path> model_dir(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path root, models_root(app));
  return created(root / "funasr");
}

Result<fs::path> engine_model_dir(const AppPaths& app, std::string_view engine,
                                  std::string_view id) {
  if (engine == "funasr") return model_dir(app);
  if (!is_plain_name(engine) || !is_plain_name(id)) {
    return InvalidArgument("未知的 STT 模型：" + std::string(engine) + "/" + std::string(id));
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path root, models_root(app));
  return created(root / fs::path(engine) / fs::path(id));
}

bool runtime_ready(const AppPaths& app) { return runtime_ready_for(app, "whisper"); }

bool runtime_ready_for(const AppPaths& app, std::string_view engine) {
  Result<fs::path> runtime = stt::runtime_dir(app, stt::runtime_version_key());
  if (runtime.ok() && stt::runtime_is_complete(*runtime)) return true;
  return missing_runtime_programs(app, engine).empty();
}

std::vector<std::string> missing_runtime_programs(const AppPaths& app, std::string_view provider) {
  std::vector<std::string> missing;
  for (const char* name : {"whisper", "ffmpeg", "ffprobe"}) {
    const bool wants_whisper = provider == "whisper" || provider == "vibeasr";
    if (!wants_whisper && std::string_view(name) == "whisper") continue;
    if (!stt::sidecar_path(app, name).ok()) missing.push_back(name);
  }
  return missing;
}

EngineAvailability engine_availability(std::string_view engine) {
  if (engine == "mlx" || engine == "qwen3" || engine == "moss") {
    return {false, "该引擎需要 Apple Silicon（MLX），无法在此设备上运行"};
  }
  if (engine == "vibeasr")
    return {false, "VibeVoice 的 vibeasr 程序没有 Linux 版本，无法在此设备上运行"};
  return {};
}

bool model_files_present(const AppPaths& app, const ModelSources& sources, std::string_view engine,
                         std::string_view id) {
  Result<SttModelEntry> entry = stt_model_entry(sources, engine, id);
  if (!entry.ok()) return false;
  Result<fs::path> folder = engine_model_dir(app, engine, id);
  if (!folder.ok()) return false;
  std::vector<DownloadTarget> targets = model_download_targets(*entry);
  if (targets.empty()) {
    if (!entry_exists(*folder / ".ready")) return false;
  } else {
    for (const DownloadTarget& t : targets) {
      if (!entry_exists(*folder / t.file_name)) return false;
    }
  }
  return true;
}

bool model_is_installed(const AppPaths& app, const ModelSources& sources, std::string_view engine,
                        std::string_view id) {
  return model_files_present(app, sources, engine, id) &&
         (!needs_runtime(engine) || runtime_ready_for(app, engine));
}

OrderedJson whisper_cli_status(const AppPaths& app) {
  OrderedJson out = OrderedJson::object();
  Result<fs::path> found = stt::sidecar_path(app, "whisper");
  out["path"] = found.ok() ? OrderedJson(path_to_text(*found)) : OrderedJson(nullptr);
  OrderedJson folders = OrderedJson::array();
  for (const fs::path& folder : stt::program_folders()) folders.push_back(path_to_text(folder));
  out["lookedIn"] = std::move(folders);
  return out;
}

OrderedJson model_status_list(const AppPaths& app, const ModelSources& sources) {
  OrderedJson rows = OrderedJson::array();
  for (const SttModelEntry& entry : stt_model_catalogue(sources)) {
    uint64_t size = entry.size_bytes;
    if (!entry.files.empty()) {
      size = 0;
      for (const SttModelFile& f : entry.files) size += f.size;
    }
    OrderedJson row = OrderedJson::object();
    row["provider"] = entry.engine;
    row["id"] = entry.id;
    row["label"] = entry.label;
    row["sizeBytes"] = size;
    const bool present = model_files_present(app, sources, entry.engine, entry.id);
    // A downloaded model that cannot run says which programs it waits for,
    // so the page does not offer to download it again.
    std::vector<std::string> missing;
    if (present && needs_runtime(entry.engine) && !runtime_ready_for(app, entry.engine)) {
      missing = missing_runtime_programs(app, entry.engine);
    }
    row["status"] =
        model_is_installed(app, sources, entry.engine, entry.id) ? "installed" : "not_installed";
    row["downloaded"] = present;
    row["missingPrograms"] = missing;
    Result<fs::path> folder = engine_model_dir(app, entry.engine, entry.id);
    row["modelDir"] = folder.ok() ? path_to_text(*folder) : std::string();
    EngineAvailability can = engine_availability(entry.engine);
    row["available"] = can.available;
    row["reason"] = can.available ? OrderedJson(nullptr) : OrderedJson(can.reason);
    rows.push_back(std::move(row));
  }
  OrderedJson out = OrderedJson::object();
  out["models"] = std::move(rows);
  out["whisperCli"] = whisper_cli_status(app);
  return out;
}

Status remove_model_dir(const fs::path& path) {
  if (!entry_exists(path)) return Status::Ok();
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

uint64_t directory_size(const fs::path& path) {
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (status.type() == fs::file_type::directory) {
      total += directory_size(entry.path());
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

Result<OrderedJson> local_stt_delete_model(const AppPaths& app, const ModelSources& sources,
                                           ModelDownloadGate& gate, std::string_view provider,
                                           std::string_view model_id) {
  // The pair is not matched against the catalogue: any plain pair names a
  // folder under local-asr-models, and "funasr" the whole FunASR folder.
  GateHold hold(gate);
  if (!hold.held()) return FailedPrecondition(kDeleteWhileDownloading);
  // The flag stays taken until the folder is gone, not only for the check. A
  // download of this model that started during the removal would have the
  // removal delete the files it found or fetched, while a Python engine's
  // script goes on to write the model's ".ready" marker: the model would end
  // listed as installed with its files gone, a plainly wrong result. A
  // download asked for meanwhile is refused as while another one runs.
  Status removed = remove_model_folder(app, provider, model_id);
  hold.release();
  KAVRO_RETURN_IF_ERROR(removed);
  return model_status_list(app, sources);
}

}  // namespace kavro::models
