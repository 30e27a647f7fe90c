// models/runtime_archive.h
// The offline runtime: the four companion programs (whisper, vibeasr, ffmpeg,
// ffprobe) of the running version, downloaded on first need as one archive
// "kavro-stt-runtime-<platform>.tar.gz", checked against its SHA-256,
// unpacked into a staging folder beside the runtime folder and moved into
// place. Used before a whisper/vibeasr/whisperx model download and by the
// audio editor.
// Blocks the calling thread. One process-wide lock serialises installations,
// so concurrent callers (a model download and the audio editor) share one
// download and one partial file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/download_services.h"

namespace kavro::models {

// "kavro-stt-runtime-<runtime_platform_dir()>.tar.gz".
std::string runtime_archive_name();

// Succeeds at once when the runtime folder of this version is complete;
// otherwise downloads the archive from the four sources in order (events
// "runtime_downloading", "runtime_verifying", "runtime_installing" carrying
// `provider` and `model_id`) and installs it. Sends no "error" event. An
// archive without a known digest is refused before any request:
// "离线转写组件缺少校验值，已拒绝下载". When every source fails:
// "所有下载源均失败（最后尝试：<last source>）".
Status ensure_runtime_available(const DownloadServices& services, std::string_view provider,
                                std::string_view model_id);

// Checks `archive` against `expected_sha256`, unpacks it with tar into a new
// ".staging-<uuid>" folder beside `runtime_dir`, requires the four programs
// at its top level, makes them 0755 and replaces `runtime_dir` with it.
Status install_runtime_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& runtime_dir,
                               const std::string& expected_sha256);

}  // namespace kavro::models
