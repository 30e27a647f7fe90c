// testing/silent_tcp_server.h
// A loopback TCP port whose connections are accepted and never answered:
// the peer of a network wait that never ends on its own (an HTTP request, a
// WebSocket opening, a TLS handshake all wait for bytes that never come).
// Test code only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "base/unique_fd.h"

namespace kavro::testing {

class SilentTcpServer {
 public:
  SilentTcpServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    socklen_t len = sizeof(addr);
    ok_ = ok_ && ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    ok_ = ok_ && ::listen(listener_.get(), 64) == 0;
  }
  // Whether the port is listening.
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // How many held peers have not closed their end.
  int still_open() const {
    int open = 0;
    for (const UniqueFd& fd : held_) {
      pollfd p{fd.get(), POLLRDHUP, 0};
      open += ::poll(&p, 1, 0) == 0;
    }
    return open;
  }
  // Accepts until `count` peers are held (bounded); answers how many.
  int hold(int count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (static_cast<int>(held_.size()) < count && std::chrono::steady_clock::now() < until) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      held_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    return static_cast<int>(held_.size());
  }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> held_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace kavro::testing
