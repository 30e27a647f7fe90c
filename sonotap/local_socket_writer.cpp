// sonotap/local_socket_writer.cpp
#include "sonotap/local_socket_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "sonotap/core/pcm_frame_assembler.h"

namespace kavro::sonotap {

Result<std::unique_ptr<LocalSocketWriter>> LocalSocketWriter::connect(const std::string& path,
                                                                      const Sleep& sleep) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(ENOTSOCK);
  if (path.size() > kMaxPathBytes) {
    ::close(fd);
    return os_error(ENAMETOOLONG);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int last_error = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (retry_on_eintr([&] {
          return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
        }) == 0) {
      return std::unique_ptr<LocalSocketWriter>(new LocalSocketWriter(fd));
    }
    last_error = errno;
    if (sleep) {
      sleep(kRetryDelay);
    } else {
      std::this_thread::sleep_for(kRetryDelay);
    }
  }
  ::close(fd);
  return os_error(last_error > 0 ? last_error : ECONNREFUSED);
}

LocalSocketWriter::~LocalSocketWriter() { close(); }

Status LocalSocketWriter::send(uint8_t source, uint64_t sequence, uint64_t elapsed_ms,
                               std::span<const int16_t> pcm) {
  const std::vector<uint8_t> frame = encode_frame(source, sequence, elapsed_ms, pcm);
  size_t written = 0;
  return send_encoded(frame, written);
}

Status LocalSocketWriter::send_encoded(std::span<const uint8_t> frames, size_t& written) {
  std::lock_guard lock(mu_);
  written = 0;
  while (written < frames.size()) {
    const ssize_t n = retry_on_eintr([&] {
      return ::send(fd_, frames.data() + written, frames.size() - written, MSG_NOSIGNAL);
    });
    if (n <= 0) return os_error(EPIPE);
    written += static_cast<size_t>(n);
  }
  return Status::Ok();
}

void LocalSocketWriter::close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kavro::sonotap
