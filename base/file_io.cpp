// base/file_io.cpp
#include "base/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace kavro {
namespace fs = std::filesystem;

Status read_all(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return os_error(errno);
    if (n == 0) return Status::Ok();
    out.append(buffer, static_cast<size_t>(n));
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return os_error(errno);
    if (n == 0) return os_error(ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<UniqueFd> create_fresh(const fs::path& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(retry_on_eintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    }));
    if (fd.valid()) return fd;
    if (errno != EEXIST || attempt >= 3) return os_error(errno);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  }
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error(errno);
  // A file system without the no-replace rename: a hard link is made only
  // where nothing is, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return os_error(errno);
  }
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(to.c_str());  // the link just made: `from` keeps the file
    return os_error(err);
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(retry_on_eintr([&] {
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  if (dir.valid()) (void)retry_on_eintr([&] { return ::fsync(dir.get()); });
}

}  // namespace kavro
