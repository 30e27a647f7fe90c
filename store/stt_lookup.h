// store/stt_lookup.h
// Finds companion programs (ffmpeg, ffprobe, whisper, vibeasr) and
// the offline runtime of the running version. Looks in order at the resource
// folder, the runtime folder <app data>/stt-runtimes/v<version>/<platform>
// (only when it is complete), and, for ffmpeg and ffprobe, the absolute
// folders of $PATH; for whisper (as whisper-cli, then whisper) those and
// /usr/local/bin and ~/.local/bin (program_folders). Nothing is cached and
// nothing is ever resolved against the working folder. Pure file-system
// look-ups; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(std::filesystem::path ffmpeg, stt::sidecar_path(app, "ffmpeg"));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::stt {

// Shown when a program cannot be found (the offline component is missing).
inline constexpr char kRuntimeMissingMessage[] =
    "离线转写组件尚未下载，请先安装任意离线模型以自动获取运行时";

// The path of the named program: <resource folder>/name if it exists (file,
// folder or link to an existing target); else <runtime folder>/name if the
// runtime folder is complete and it exists; else, for "ffmpeg" and "ffprobe",
// the first absolute $PATH folder holding an executable regular file of that
// name, and for "whisper" the first of program_folders() holding whisper.cpp's
// "whisper-cli" as such a file, then one holding "whisper". Fails with
// kFailedPrecondition kRuntimeMissingMessage otherwise, and for names that
// are not a plain file name (empty, ".", "..", a '/' or NUL).
Result<std::filesystem::path> sidecar_path(const AppPaths& app, std::string_view name);

// The folders searched for whisper.cpp's program, in order and without
// repeats: the absolute folders of $PATH, then /usr/local/bin and
// $HOME/.local/bin (when HOME is absolute).
std::vector<std::filesystem::path> program_folders();

// "v" followed by the program's version, e.g. "v1.1.13".
std::string runtime_version_key();

// <app data>/stt-runtimes/<key>/<runtime_platform_dir()>; creates nothing.
// Fails with "unknown path" when the application-data folder is unknown.
Result<std::filesystem::path> runtime_dir(const AppPaths& app, std::string_view key);

// True when the folder holds every required program as a non-empty regular
// file (links followed). An empty path is never looked at: false.
bool binaries_present(const std::filesystem::path& folder);

// binaries_present(folder); in debug builds also true when the development
// sidecar folder <project>/resources/sidecars is complete.
bool runtime_is_complete(const std::filesystem::path& folder);

// "whisper", "vibeasr", "ffmpeg", "ffprobe", in this order.
std::vector<std::string> required_runtime_names();

}  // namespace kavro::stt
