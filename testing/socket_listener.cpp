// testing/socket_listener.cpp
#include "testing/socket_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace kavro::testing {
namespace {

constexpr size_t kFrameBytes = 659;

uint64_t read_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<std::unique_ptr<SocketListener>> SocketListener::start(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof address.sun_path) return InvalidArgument("socket path too long: " + p);
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return os_error(errno);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return os_error(errno);
  auto listener =
      std::unique_ptr<SocketListener>(new SocketListener(path, std::move(fd), std::move(wake)));
  listener->thread_ = std::thread([l = listener.get()] { l->run(); });
  return listener;
}

SocketListener::SocketListener(std::filesystem::path path, UniqueFd listen_fd, UniqueFd wake_fd)
    : path_(std::move(path)), listen_fd_(std::move(listen_fd)), wake_fd_(std::move(wake_fd)) {}

SocketListener::~SocketListener() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)::write(wake_fd_.get(), &one, sizeof one);
  thread_.join();
  ::unlink(path_.c_str());
}

void SocketListener::run() {
  UniqueFd connection;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0},
                     {connection.valid() ? connection.get() : listen_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (drop_connection_) {
        connection.reset();
        drop_connection_ = false;
        continue;
      }
    }
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (!connection.valid()) {
      connection.reset(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      continue;
    }
    const ssize_t n = ::read(connection.get(), buffer.data(), buffer.size());
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      connection.reset();
      peer_closed_ = true;
    } else {
      pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + n);
      size_t at = 0;
      while (pending_.size() - at >= kFrameBytes) {
        const uint8_t* f = pending_.data() + at;
        ReceivedFrame frame;
        frame.source = f[0];
        frame.sequence = read_le(f + 1, 8);
        frame.elapsed_ms = read_le(f + 9, 8);
        frame.payload_bytes = static_cast<uint16_t>(read_le(f + 17, 2));
        frame.samples.resize(320);
        for (size_t i = 0; i < 320; ++i) {
          frame.samples[i] = static_cast<int16_t>(read_le(f + 19 + 2 * i, 2));
        }
        frames_.push_back(std::move(frame));
        at += kFrameBytes;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    changed_.notify_all();
  }
}

SocketListener::Frames SocketListener::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

size_t SocketListener::partial_bytes() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool SocketListener::peer_closed() const {
  std::lock_guard lock(mu_);
  return peer_closed_;
}

bool SocketListener::wait_until(const std::function<bool(const Frames&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(frames_); });
}

bool SocketListener::wait_for_peer_close(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

void SocketListener::close_connection() {
  std::lock_guard lock(mu_);
  drop_connection_ = true;
}

}  // namespace kavro::testing
