// base/app_paths.h
// The program's folders, resolved once from the environment (XDG rules) or set
// directly by tests. Plays the part of the framework's path resolver: every
// subsystem takes the application-data, log, resource and Documents folders
// from here. Immutable after construction; safe to share across threads.
//
//   AppPaths paths = AppPaths::from_environment();
//   Result<std::filesystem::path> data = paths.app_data_dir();  // not created
#pragma once

#include <filesystem>
#include <optional>

#include "base/status.h"

namespace kavro {

class AppPaths {
 public:
  // Each folder may be unknown; asking for an unknown folder fails with
  // "unknown path".
  AppPaths(std::optional<std::filesystem::path> app_data,
           std::optional<std::filesystem::path> resources,
           std::optional<std::filesystem::path> documents)
      : app_data_(std::move(app_data)),
        resources_(std::move(resources)),
        documents_(std::move(documents)) {}

  // Application data: $XDG_DATA_HOME/com.kavro.tolvimark, else
  // $HOME/.local/share/com.kavro.tolvimark. Resources: $KAVRO_RESOURCE_DIR,
  // else private_files_dir() of the running executable. Documents: the XDG user-dirs
  // rule (XDG_DOCUMENTS_DIR in user-dirs.dirs), else $HOME/Documents.
  static AppPaths from_environment();

  // Tests: everything under one root (data/, resources/, Documents/).
  static AppPaths under(const std::filesystem::path& root);

  // None of these creates anything.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> log_dir() const;  // <app data>/logs
  Result<std::filesystem::path> resource_dir() const;
  Result<std::filesystem::path> documents_dir() const;

 private:
  std::optional<std::filesystem::path> app_data_;
  std::optional<std::filesystem::path> resources_;
  std::optional<std::filesystem::path> documents_;
};

// The folder of the program's private files for the program file
// `executable`: <root>/lib/kavro when the program is <root>/bin/<name> and
// that folder exists (an installation), else the program's own folder (the
// build tree). Looks at the file system only.
std::filesystem::path private_files_dir(const std::filesystem::path& executable);

// Where the platform's runtime folders are named: "linux-x86_64" or
// "linux-aarch64".
const char* runtime_platform_dir();

}  // namespace kavro
