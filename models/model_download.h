// models/model_download.h
// `local_stt_download_model`: one catalogue row at a time in the whole
// program (the model-download gate). File models (whisper, vibeasr, sherpa)
// are fetched from the region's candidate sources, checked against their
// SHA-256 and moved into the model folder; whisper and vibeasr first need
// the offline runtime, sherpa its Python environment. Python models (funasr,
// mlx, qwen3, moss, whisperx) are fetched by their bridge scripts while a
// watcher reports the folder's growth. Progress goes out as
// `stt-download-progress`. Blocks the calling thread (run on the blocking
// pool); the watcher is one extra thread per Python download.
//
//   Result<OrderedJson> status = local_stt_download_model(services, gate, "whisper", "small-q5_1");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "models/download_gate.h"
#include "models/download_services.h"

namespace kavro::models {

inline constexpr char kDownloadBusy[] = "已有一个模型正在下载，请等待它完成";

// Answers the status list after a successful download; every failure after
// the catalogue lookup that the page should see also goes out as an
// "error" event.
Result<OrderedJson> local_stt_download_model(const DownloadServices& services,
                                             ModelDownloadGate& gate, std::string_view provider,
                                             std::string_view model_id);

// Removes the partial files that killed downloads left in the folders of
// the file models and in the runtime's downloads folder (at start-up). Does
// nothing while a model download holds the gate or the runtime installs;
// creates no folder. Answers how many files went.
size_t remove_stale_partial_downloads(const AppPaths& app, const ModelSources& sources,
                                      ModelDownloadGate& gate);

// Runs `runner` on the calling thread while a watcher thread sends
// "downloading" events with the size of `folder` every watch_interval
// (percent capped at 99, none when `expected` is 0); the watcher has ended
// when this returns.
Result<std::string> run_python_model_download_with_progress(
    const DownloadServices& services, std::string_view provider, std::string_view model_id,
    const std::filesystem::path& folder, uint64_t expected,
    const std::function<Result<std::string>()>& runner);

}  // namespace kavro::models
