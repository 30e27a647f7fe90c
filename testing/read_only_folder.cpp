// testing/read_only_folder.cpp
#include "testing/read_only_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace kavro::testing {
namespace fs = std::filesystem;
namespace {

// Sets or clears the immutable flag of `folder`.
Status set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int flags = 0;
  Status result = Status::Ok();
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    result = os_error(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) result = os_error(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

Result<std::unique_ptr<ReadOnlyFolder>> ReadOnlyFolder::make(const fs::path& folder) {
  std::error_code ec;
  const fs::perms mode = fs::status(folder, ec).permissions();
  if (ec) return os_error(ec);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  if (ec) return os_error(ec);
  const bool root = ::geteuid() == 0;
  if (root) {
    if (Status frozen = set_immutable(folder, true); !frozen.ok()) {
      fs::permissions(folder, mode, ec);
      return frozen;
    }
  }
  return std::unique_ptr<ReadOnlyFolder>(new ReadOnlyFolder(folder, mode, root));
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (immutable_) (void)set_immutable(folder_, false);
  std::error_code ec;
  fs::permissions(folder_, mode_, ec);
}

}  // namespace kavro::testing
