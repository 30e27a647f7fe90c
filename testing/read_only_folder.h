// testing/read_only_folder.h
// A folder made read-only for as long as the object lives, also for root:
// every write bit of its mode is cleared, and, when the process runs as root
// (whom modes do not stop), the folder is also marked immutable
// (FS_IOC_SETFLAGS), which refuses even root an entry added, renamed or
// removed in it. The files in it stay readable and writable in place. Both
// are undone with the object. Used by one test thread.
//
//   Result<std::unique_ptr<ReadOnlyFolder>> frozen = ReadOnlyFolder::make(dir / "settings");
#pragma once

#include <filesystem>
#include <memory>

#include "base/status.h"

namespace kavro::testing {

class ReadOnlyFolder {
 public:
  // Fails with the system's reason (e.g. a file system without the
  // immutable flag when running as root).
  static Result<std::unique_ptr<ReadOnlyFolder>> make(const std::filesystem::path& folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  ReadOnlyFolder(std::filesystem::path folder, std::filesystem::perms mode, bool immutable)
      : folder_(std::move(folder)), mode_(mode), immutable_(immutable) {}

  std::filesystem::path folder_;
  std::filesystem::perms mode_;  // to give back
  bool immutable_;
};

}  // namespace kavro::testing
