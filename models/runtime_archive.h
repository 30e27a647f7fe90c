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

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/download_services.h"

namespace kavro::models {

// "kavro-stt-runtime-<runtime_platform_dir()>.tar.gz".
std::string runtime_archive_name();

// Shown when the runtime is missing and cannot be downloaded: this machine's
// programs are the runtime on Linux.
inline constexpr char kWhisperCliMissing[] =
    "whisper.cpp's whisper-cli was not found in $PATH, /usr/local/bin or ~/.local/bin: build "
    "whisper.cpp from its source (git clone https://github.com/ggml-org/whisper.cpp, then "
    "cmake -B build -DBUILD_SHARED_LIBS=OFF and cmake --build build -j in it), copy "
    "build/bin/whisper-cli to ~/.local/bin and try again";
inline constexpr char kFfmpegMissing[] =
    "ffmpeg and ffprobe were not found: install ffmpeg (for example your distribution's "
    "package) and try again";

// Succeeds at once when the runtime folder of this version is complete, or
// when stt::sidecar_path finds every program the caller needs
// (missing_runtime_programs). Otherwise, only when a digest is pinned for
// this version's archive, downloads it from the four sources in order (events
// "runtime_downloading", "runtime_verifying", "runtime_installing" carrying
// `provider` and `model_id`) and installs it; without a pinned digest it
// fails at once with kWhisperCliMissing (or kFfmpegMissing when only the
// audio tools are missing), making no request. Sends no "error" event. When
// every source fails: all_sources_failed with the last source and its cause
// (models/published_digest.h; the other sources' causes are in the log).
Status ensure_runtime_available(const DownloadServices& services, std::string_view provider,
                                std::string_view model_id);

// Removes partial archives that a killed download left in the downloads
// folder, unless an installation runs now; answers how many went.
size_t remove_stale_runtime_partials(const AppPaths& app);

// Checks `archive` against `expected_sha256`, unpacks it with tar into a new
// ".staging-<uuid>" folder beside `runtime_dir`, requires the four programs
// at its top level, makes them 0755 and replaces `runtime_dir` with it. An
// archive with any member that is not a regular file or a folder (a link, a
// device), or whose name is absolute or climbs out with "..", is refused
// before unpacking, and so is anything but folders and regular files found
// after it ("离线转写组件包含不安全的条目（链接、设备或绝对路径），已拒绝安装").
Status install_runtime_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& runtime_dir,
                               const std::string& expected_sha256);

}  // namespace kavro::models
