// testing/loopback_ports.cpp
#include "testing/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "testing/temp_dir.h"

namespace kavro::testing {

uint16_t free_loopback_port() {
  // Binding port 0 lets the kernel choose; getsockname reads back the chosen port. The socket is
  // closed before returning, so the port is only known to have been free. Any failing step leaves
  // 0.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool loopback_port_accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // connect succeeds only while something listens on the port; the connection is closed at once.
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

Status wait_until_listening(ChildProcess& server, std::initializer_list<uint16_t> ports,
                            const std::string& name, const std::filesystem::path& error_log) {
  // 200 rounds with a 25 ms wait on the child give about 5 s; that wait is both the pause between
  // checks and the way an exited server is noticed.
  for (int i = 0; i < 200; ++i) {
    if (std::all_of(ports.begin(), ports.end(), loopback_port_accepts)) return Status::Ok();
    Result<std::optional<ExitStatus>> ended = server.wait_for(std::chrono::milliseconds(25));
    if (ended.ok() && ended->has_value()) {
      return Error(name + " ended: " + server.stderr_text() + read_file(error_log));
    }
  }
  return Error(name + " did not listen: " + read_file(error_log));
}

}  // namespace kavro::testing
