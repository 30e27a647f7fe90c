// store/stt_lookup.cpp
#include "store/stt_lookup.h"

#include <cstdlib>
#include <optional>

#include "base/process.h"
#include "manifest/app_config.h"

namespace kavro::stt {
namespace fs = std::filesystem;
namespace {

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> development_sidecar_dir() {
#ifndef NDEBUG
  return fs::path(manifest::kSourceDir) / "resources" / "sidecars";
#else
  return std::nullopt;
#endif
}

// The first absolute folder of $PATH with an executable regular file `name`.
std::optional<fs::path> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  Result<fs::path> found = find_in_search_path(name, path);
  if (!found.ok()) return std::nullopt;
  return *found;
}

}  // namespace

std::vector<fs::path> program_folders() {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& folder) {
    if (!folder.is_absolute()) return;
    fs::path clean = folder.lexically_normal();
    if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
    for (const fs::path& seen : out) {
      if (seen == clean) return;
    }
    out.push_back(std::move(clean));
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(fs::path(std::string(rest.substr(0, colon))));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // A program started from the desktop's menu may not have the shell's
  // $PATH, where a hand-built whisper.cpp usually goes.
  add("/usr/local/bin");
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    add(fs::path(home) / ".local" / "bin");
  }
  return out;
}

Result<fs::path> sidecar_path(const AppPaths& app, std::string_view name) {
  if (!is_plain_name(name)) return FailedPrecondition(kRuntimeMissingMessage);
  if (Result<fs::path> resources = app.resource_dir(); resources.ok() && !resources->empty()) {
    fs::path candidate = *resources / name;
    if (path_exists(candidate)) return candidate;
  }
  if (Result<fs::path> runtime = runtime_dir(app, runtime_version_key());
      runtime.ok() && runtime_is_complete(*runtime)) {
    fs::path candidate = *runtime / name;
    if (path_exists(candidate)) return candidate;
  }
  if (name == "ffmpeg" || name == "ffprobe") {
    if (std::optional<fs::path> found = search_path(name)) return *found;
  }
  if (name == "whisper") {
    // whisper.cpp installs its command-line program as whisper-cli (older
    // builds as whisper).
    std::string folders;
    for (const fs::path& folder : program_folders()) {
      if (!folders.empty()) folders += ':';
      folders += folder.native();
    }
    for (std::string_view program : {"whisper-cli", "whisper"}) {
      if (Result<fs::path> found = find_in_search_path(program, folders); found.ok()) {
        return *found;
      }
    }
  }
  return FailedPrecondition(kRuntimeMissingMessage);
}

std::string runtime_version_key() { return std::string("v") + manifest::kVersion; }

Result<fs::path> runtime_dir(const AppPaths& app, std::string_view key) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, app.app_data_dir());
  if (data.empty()) return Error("unknown path");
  return data / "stt-runtimes" / fs::path(key) / runtime_platform_dir();
}

bool binaries_present(const fs::path& folder) {
  if (folder.empty()) return false;
  for (const std::string& name : required_runtime_names()) {
    std::error_code ec;
    fs::path p = folder / name;
    if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) == 0 || ec) return false;
  }
  return true;
}

bool runtime_is_complete(const fs::path& folder) {
  if (binaries_present(folder)) return true;
  std::optional<fs::path> dev = development_sidecar_dir();
  return dev && binaries_present(*dev);
}

std::vector<std::string> required_runtime_names() {
  return {"whisper", "vibeasr", "ffmpeg", "ffprobe"};
}

}  // namespace kavro::stt
