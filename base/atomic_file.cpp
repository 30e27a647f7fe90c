// base/atomic_file.cpp
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/os_error.h"
#include "base/path_text.h"

namespace kavro {
namespace fs = std::filesystem;
namespace {

// Names temporary files; taken and incremented in one step. Only uniqueness
// matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> staging_sequence{0};

// An open descriptor, closed on destruction unless released by close().
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; 0 or the errno of close(2). EINTR counts as closed (Linux
  // releases the descriptor before reporting it).
  int close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

// Creates `path` for writing, removing a stale file of that name first.
int create_fresh(const fs::path& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    int fd = retry_on_eintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    });
    if (fd >= 0 || errno != EEXIST || attempt >= 3) return fd;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes the folder's entries (the rename) durable. Best effort.
void sync_folder(const fs::path& folder) {
  const char* name = folder.empty() ? "." : folder.c_str();
  FileDescriptor dir(retry_on_eintr([&] { return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return;
  (void)retry_on_eintr([&] { return ::fsync(dir.get()); });
}

bool is_special_name(const fs::path& name) {
  return name.empty() || name == "." || name == "..";
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view bytes, mode_t mode) {
  if (target.empty() || !target.has_relative_path()) {
    return InvalidArgument("Write target has no parent directory");
  }
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(ec);
  }
  const fs::path file_name = target.filename();
  if (is_special_name(file_name)) return InvalidArgument("Write target has no file name");

  const std::uint64_t seq = staging_sequence.fetch_add(1, std::memory_order_relaxed);
  const fs::path temp = parent / (path_to_text(file_name) + "." + std::to_string(::getpid()) +
                                  "-" + std::to_string(seq) + ".tmp");

  FileDescriptor file(create_fresh(temp, mode));
  if (!file.valid()) return os_error(errno);  // nothing of ours to remove
  int err = write_all(file.get(), bytes);
  if (err == 0 && retry_on_eintr([&] { return ::fsync(file.get()); }) != 0) err = errno;
  if (err == 0) err = file.close();
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    file.close();
    ::unlink(temp.c_str());
    return os_error(err);
  }
  sync_folder(parent);
  return Status::Ok();
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  FileDescriptor file(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  std::string bytes;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kavro
