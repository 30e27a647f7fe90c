// audio/posix_file.cpp
#include "audio/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace kavro::audio_contract {

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags) {
  flags &= ~(O_CREAT | O_TRUNC);
  int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> read_up_to(int fd, std::size_t limit, std::string& out) {
  out.assign(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd, out.data() + done, limit - done); });
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return done;
}

Status write_all_at(int fd, const void* data, std::size_t size, off_t offset) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = retry_on_eintr(
        [&] { return ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done)); });
    if (n < 0) return os_error(errno);
    if (n == 0) return os_error(EIO);
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

}  // namespace kavro::audio_contract
