// models/model_status.h
// The model folders under <app data>/local-asr-models, the rule that says
// whether a catalogue model is installed, the status list the page shows
// (`local_stt_model_status`), the removal of a model
// (`local_stt_delete_model`) and the size of a folder. Free functions without
// state; safe from any thread. The removal holds the model-download gate
// while it removes.
//
//   OrderedJson status = model_status_list(app, sources);  // {"models": [...]}
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "models/download_gate.h"
#include "models/model_sources.h"

namespace kavro::models {

inline constexpr char kDeleteWhileDownloading[] = "Cannot delete while a model is downloading";

// <app data>/local-asr-models; created.
Result<std::filesystem::path> models_root(const AppPaths& app);
// <app data>/local-asr-models/funasr, the one FunASR folder; created.
Result<std::filesystem::path> model_dir(const AppPaths& app);
// model_dir for "funasr"; else <app data>/local-asr-models/<engine>/<id>,
// created. Names that are not plain folder names (empty, ".", "..", with '/'
// or NUL) are refused with "未知的 STT 模型：<engine>/<id>".
Result<std::filesystem::path> engine_model_dir(const AppPaths& app, std::string_view engine,
                                               std::string_view id);

// True when the offline runtime is complete: the runtime folder of the
// running version holds its programs, or whisper (whisper.cpp's whisper-cli),
// ffmpeg and ffprobe are all found by stt::sidecar_path.
bool runtime_ready(const AppPaths& app);
// The same for one engine or caller: whisper and vibeasr need whisper,
// ffmpeg and ffprobe; everyone else (whisperx, the audio editor "editor")
// only the last two.
bool runtime_ready_for(const AppPaths& app, std::string_view engine);

// The runtime programs a caller needs (as runtime_ready_for) that
// stt::sidecar_path does not find, in the order whisper, ffmpeg, ffprobe.
std::vector<std::string> missing_runtime_programs(const AppPaths& app, std::string_view provider);

// Whether an engine can run on this machine, and why not.
struct EngineAvailability {
  bool available = true;
  std::string reason;  // empty when available
};
// MLX Whisper, Qwen3-ASR and MOSS need Apple silicon; VibeVoice's vibeasr
// has no Linux program. Every other engine can run here.
EngineAvailability engine_availability(std::string_view engine);

// Whether the model itself is downloaded: a catalogue row whose folder holds
// every download file by name (a Python model: the marker ".ready"). Every
// failure is false.
bool model_files_present(const AppPaths& app, const ModelSources& sources, std::string_view engine,
                         std::string_view id);

// The installed rule: model_files_present, and for "whisper", "vibeasr" and
// "whisperx" a complete runtime. Every failure is false.
bool model_is_installed(const AppPaths& app, const ModelSources& sources, std::string_view engine,
                        std::string_view id);

// Where whisper.cpp's program is: {"path": <path or null>, "lookedIn":
// [stt::program_folders()...]}.
OrderedJson whisper_cli_status(const AppPaths& app);

// {"models": [{"provider", "id", "label", "sizeBytes", "status", "modelDir",
// "available", "reason", "downloaded", "missingPrograms"} ...], "whisperCli":
// whisper_cli_status} with the rows in catalogue order (reason null when
// available; "missingPrograms" the missing_runtime_programs of a downloaded
// model that is not installed for want of them, else empty); creates every
// model folder.
OrderedJson model_status_list(const AppPaths& app, const ModelSources& sources);

// Removes the folder and everything in it; nothing there is no failure.
Status remove_model_dir(const std::filesystem::path& path);

// Sum of the sizes below `path` (links counted by their own size, not
// followed); what cannot be read adds nothing.
uint64_t directory_size(const std::filesystem::path& path);

// `local_stt_delete_model`: removes engine_model_dir of the pair, which need
// not be a catalogue row ("funasr": the whole FunASR folder, whatever the id);
// names that are not plain folder names, and folders that lie outside
// local-asr-models once links are resolved, are refused with
// "未知的 STT 模型：<engine>/<id>". Refused with kDeleteWhileDownloading while a
// download holds the gate; the gate is held until the folder is gone.
// Answers the status list afterwards.
Result<OrderedJson> local_stt_delete_model(const AppPaths& app, const ModelSources& sources,
                                           ModelDownloadGate& gate, std::string_view provider,
                                           std::string_view model_id);

}  // namespace kavro::models
