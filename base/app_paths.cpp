// base/app_paths.cpp
#include "base/app_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/app_identity.h"

namespace kavro {
namespace fs = std::filesystem;
namespace {

// Unset and set-but-empty variables both come back absent, so every caller treats an empty value
// as missing and falls back.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home() {
  auto h = env("HOME");
  if (!h) return std::nullopt;
  return fs::path(*h);
}

// Reads XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, the file that
// xdg-user-dirs keeps: lines of the form XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<fs::path> xdg_documents_from_user_dirs(const fs::path& home_dir) {
  // XDG_CONFIG_HOME is taken as given, with no absolute-path check, and defaults to
  // <home>/.config.
  fs::path config = env("XDG_CONFIG_HOME").value_or((home_dir / ".config").string());
  // A missing or unreadable file leaves the stream failed, so the loop never runs and the result
  // is absent.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test; lines for other keys and comment lines are skipped.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // "$HOME/Documents" with home "/home/u" becomes "/home/u" + "/Documents", since the five
    // characters of "$HOME" are dropped.
    if (value.rfind("$HOME", 0) == 0) {
      value = home_dir.string() + value.substr(5);
    } else if (value.empty() || value.front() != '/') {
      return std::nullopt;
    }
    // A value equal to $HOME itself means the user has no Documents folder.
    if (fs::path(value) == home_dir) return std::nullopt;
    // The first matching line decides the result.
    return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> executable_private_dir() {
  std::error_code ec;
  // The link names the running program file, so private_files_dir sees its real location.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return private_files_dir(exe);
}

Result<fs::path> known(const std::optional<fs::path>& p) {
  if (!p) return Error("unknown path");
  return *p;
}

}  // namespace

AppPaths AppPaths::from_environment() {
  std::optional<fs::path> data;
  // A relative XDG_DATA_HOME is ignored, and the folder then comes from HOME; with neither, the
  // data folder stays unknown.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    data = fs::path(*xdg) / kAppIdentifier;
  } else if (auto h = home()) {
    data = *h / ".local" / "share" / kAppIdentifier;
  }
  std::optional<fs::path> resources;
  // The override is used as given, relative or not, and is not checked for existence.
  if (auto r = env("KAVRO_RESOURCE_DIR")) {
    resources = fs::path(*r);
  } else {
    resources = executable_private_dir();
  }
  std::optional<fs::path> documents;
  if (auto h = home()) {
    // With no HOME, Documents stays unknown even if user-dirs.dirs could name it.
    documents = xdg_documents_from_user_dirs(*h).value_or(*h / "Documents");
  }
  return AppPaths(data, resources, documents);
}

AppPaths AppPaths::under(const fs::path& root) {
  return AppPaths(root / "data", root / "resources", root / "Documents");
}

Result<fs::path> AppPaths::app_data_dir() const { return known(app_data_); }

Result<fs::path> AppPaths::log_dir() const {
  // The logs folder is known exactly when the data folder is.
  if (!app_data_) return Error("unknown path");
  return *app_data_ / "logs";
}

Result<fs::path> AppPaths::resource_dir() const { return known(resources_); }

Result<fs::path> AppPaths::documents_dir() const { return known(documents_); }

fs::path private_files_dir(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // For /opt/x/bin/prog the folder is /opt/x/bin, so the candidate is /opt/x joined with
  // kPrivateFilesDir.
  if (folder.filename() == "bin" && folder.has_parent_path()) {
    const fs::path installed = folder.parent_path() / kPrivateFilesDir;
    std::error_code ec;
    // The error_code overload turns a missing or unreadable candidate into false, so the program's
    // own folder is used instead.
    if (fs::is_directory(installed, ec)) return installed;
  }
  return folder;
}

const char* runtime_platform_dir() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

}  // namespace kavro
