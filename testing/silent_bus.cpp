// testing/silent_bus.cpp
#include "testing/silent_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/os_error.h"

namespace kavro::testing {

Result<std::unique_ptr<SilentBus>> SilentBus::start(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return InvalidArgument("socket path too long: " + path.string());
  }
  path.native().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return os_error(errno);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    return os_error(errno).with_prefix(path.string() + ": ");
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return os_error(errno);
  return std::unique_ptr<SilentBus>(new SilentBus(path, std::move(listener), std::move(wake)));
}

SilentBus::SilentBus(std::filesystem::path path, UniqueFd listener, UniqueFd wake)
    : path_(std::move(path)), listener_(std::move(listener)), wake_(std::move(wake)) {
  thread_ = std::thread([this] { run(); });
}

SilentBus::~SilentBus() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string SilentBus::address() const { return "unix:path=" + path_.string(); }

int SilentBus::peers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

void SilentBus::run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      std::lock_guard lock(mu_);
      held_.push_back(std::move(peer));
    }
  }
}

}  // namespace kavro::testing
