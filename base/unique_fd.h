// base/unique_fd.h
// Sole owner of one file descriptor: closes it when destroyed or reset. Move-only.
// Not synchronised: one owner thread at a time, like the descriptor itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os_error.h"
#include "base/status.h"

namespace kavro {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`. A failed close is not
  // retried: on Linux the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports a failure of close(2), which can carry a delayed
  // write error. EINTR counts as closed (Linux releases the descriptor before
  // reporting it), so it is never retried. Ok when nothing is held.
  Status close() {
    if (fd_ < 0) return Status::Ok();
    if (::close(release()) != 0 && errno != EINTR) return os_error(errno);
    return Status::Ok();
  }

 private:
  int fd_ = -1;
};

}  // namespace kavro
