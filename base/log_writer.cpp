// base/log_writer.cpp
#include "base/log_writer.h"

#include <unistd.h>

#include <cerrno>

namespace kavro::logging {

void write_fd_ignoring_errors(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavro::logging
