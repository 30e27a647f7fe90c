// store/legacy_import.cpp
#include "store/legacy_import.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "store/record_store.h"
#include "store/recording_record.h"

namespace kavro::legacy_import {
namespace fs = std::filesystem;
namespace {

// Folders are searched in this order; because an item already in the data folder is skipped, the
// first folder holding an item supplies it.
constexpr const char* kSourceFolders[] = {"Kavro", "Kavro Dev"};
constexpr const char* kItems[] = {store::kRecordingStore, "local-hotwords", "local-voiceprints",
                                  "local-asr-models/funasr"};

// Copies into ".<name>.kavro-import" beside the target and renames it into
// place; a copy that broke off earlier is thrown away and made again.
Status import_item(const fs::path& source, const fs::path& target) {
  // The hidden sibling shares the target's parent folder, so the rename below stays within one
  // file system.
  const fs::path partial =
      target.parent_path() / ("." + target.filename().string() + ".kavro-import");
  std::error_code ec;
  // Removes a partial copy left by an interrupted run before copying again; errors here are
  // ignored through ec.
  fs::remove_all(partial, ec);
  Status copied = copy_directory(source, partial);
  if (!copied.ok()) {
    fs::remove_all(partial, ec);
    return copied;
  }
  // RENAME_NOREPLACE refuses to replace a target that appeared after the caller checked for it.
  // errno is saved before remove_all can change it.
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    fs::remove_all(partial, ec);
    return os_error(err);
  }
  return Status::Ok();
}

Status write_marker(const fs::path& path, const std::string& text) {
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return os_error(errno);
  Status written = write_all(fd.get(), text);
  Status closed = fd.close();
  // The file is always closed; a write error takes precedence over a close error.
  return written.ok() ? closed : written;
}

}  // namespace

Result<fs::path> older_data_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute. A relative value falls
  // through to HOME.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return FailedPrecondition("Home directory is unavailable");
  }
  return fs::path(home) / ".config";
}

Status copy_directory(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_error(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return os_error(ec);
  // An error from increment is caught at the top of the next pass or, after the last entry, by the
  // check after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec);
    const fs::path& entry = it->path();
    const fs::path to = target / entry.filename();
    // Folders are found without following links, so only real folders are copied recursively.
    fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) return os_error(ec);
    if (st.type() == fs::file_type::directory) {
      KAVRO_RETURN_IF_ERROR(copy_directory(entry, to));
    } else if (!exists_no_follow(to)) {
      fs::copy_file(entry, to, ec);  // links followed
      if (ec) return os_error(ec);
    }
  }
  if (ec) return os_error(ec);
  return Status::Ok();
}

Status migrate_electron_data(const AppPaths& app,
                             const std::function<Result<fs::path>()>& data_home,
                             const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  const fs::path marker = data / kImportMarker;
  // The marker is checked before data_home is called, so a finished import never reads the
  // environment.
  if (exists_no_follow(marker)) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(fs::path home, data_home());
  for (const char* folder : kSourceFolders) {
    const fs::path source_root = home / folder;
    if (!exists_no_follow(source_root)) continue;
    for (const char* item : kItems) {
      const fs::path source = source_root / item;
      const fs::path target = data / item;
      // A later source folder can still supply an item that the earlier one lacked.
      if (!exists_no_follow(source) || exists_no_follow(target)) continue;
      // A failure returns before the marker is written, so the next start retries. Items already
      // renamed into place are skipped then.
      KAVRO_RETURN_IF_ERROR(import_item(source, target));
    }
  }
  return write_marker(marker, store::now(clock));
}

Status migrate_electron_data(const AppPaths& app, const Clock& clock) {
  return migrate_electron_data(app, older_data_home, clock);
}

}  // namespace kavro::legacy_import
