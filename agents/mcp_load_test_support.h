// agents/mcp_load_test_support.h
// Hostile local clients for the agent endpoint's load test and benchmark:
// idle connections that send nothing, and slow clients that send a request
// head one header line at a time. Unless told otherwise, both open again
// whenever the endpoint closes them, so the load never lets up. One thread drives every socket
// (non-blocking, with poll); stop() or the destructor ends it. FloodProcess
// runs such clients in a child process, as another local program would.
// Header-only (tests and benchmarks).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace kavro::agents::desktop_mcp::test {

// Raises the soft limit of open files to the hard one: a thousand sockets
// need more than the usual 1,024 with everything else a test holds.
inline void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class HostileClients {
 public:
  struct Options {
    uint16_t port = 0;
    int idle = 0;  // connections that send nothing
    int slow = 0;  // connections that send one header line per `line_every`
    std::chrono::milliseconds line_every{5000};
    // Open a connection again as soon as the endpoint closes it; otherwise
    // it stays closed.
    bool reopen = true;
  };

  explicit HostileClients(Options options) : options_(options) {
    for (int i = 0; i < options_.idle + options_.slow; ++i) {
      sockets_.push_back(Socket{-1, i >= options_.idle, false, {}, false});
    }
    for (Socket& s : sockets_) open(s);
    thread_ = std::thread([this] { run(); });
  }
  ~HostileClients() { stop(); }
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (Socket& s : sockets_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }

  // Connections the endpoint closed (each was opened again).
  uint64_t closed_by_peer() const { return closed_by_peer_.load(); }
  // Header lines the slow clients sent.
  uint64_t lines_sent() const { return lines_sent_.load(); }
  // Sockets open now (connected or connecting).
  int open_now() const { return open_now_.load(); }

 private:
  using SteadyClock = std::chrono::steady_clock;
  struct Socket {
    int fd;
    bool slow;
    bool connected;
    SteadyClock::time_point next_line;
    bool done = false;  // closed for good (no reopening)
  };

  void open(Socket& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    s.connected = false;
    if (s.fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      on_connected(s);
    } else if (errno != EINPROGRESS) {
      ::close(s.fd);
      s.fd = -1;
    }
  }

  void on_connected(Socket& s) {
    s.connected = true;
    if (!s.slow) return;
    const std::string first =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options_.port) + "\r\n";
    if (::send(s.fd, first.data(), first.size(), MSG_NOSIGNAL) < 0) return reopen(s);
    s.next_line = SteadyClock::now() + options_.line_every;
  }

  void reopen(Socket& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    ++closed_by_peer_;
    if (options_.reopen) {
      open(s);
    } else {
      s.done = true;
    }
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Socket*> owners;
    while (running_) {
      fds.clear();
      owners.clear();
      auto wake = SteadyClock::now() + std::chrono::milliseconds(100);
      int open_count = 0;
      for (Socket& s : sockets_) {
        if (s.fd < 0 && !s.done) open(s);
        if (s.fd < 0) continue;
        ++open_count;
        fds.push_back(pollfd{s.fd, static_cast<short>(s.connected ? POLLIN : POLLOUT), 0});
        owners.push_back(&s);
        if (s.slow && s.connected && s.next_line < wake) wake = s.next_line;
      }
      open_now_ = open_count;
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - SteadyClock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      const auto now = SteadyClock::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        Socket& s = *owners[i];
        if (!s.connected) {
          if (fds[i].revents == 0) continue;
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            reopen(s);
          } else {
            on_connected(s);
          }
          continue;
        }
        if (fds[i].revents != 0) {
          char scratch[4096];
          const ssize_t n = ::recv(s.fd, scratch, sizeof scratch, 0);
          if (n <= 0) {
            reopen(s);
            continue;
          }
        }
        if (s.slow && now >= s.next_line) {
          const std::string line = "X-Slow-" + std::to_string(lines_sent_.load()) + ": 1\r\n";
          if (::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
            reopen(s);
            continue;
          }
          ++lines_sent_;
          s.next_line = now + options_.line_every;
        }
      }
    }
  }

  const Options options_;
  std::vector<Socket> sockets_;  // the thread's own once it runs
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> closed_by_peer_{0};
  std::atomic<uint64_t> lines_sent_{0};
  std::atomic<int> open_now_{0};
  std::thread thread_;
};

// HostileClients in a child process of their own (forked; the child touches
// nothing of the parent's but its own clients). The child ends with the
// parent, at stop() or the destructor, and after `lifetime` at the latest.
class FloodProcess {
 public:
  FloodProcess(HostileClients::Options options, std::chrono::seconds lifetime) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    closed_ = new (shared) std::atomic<uint64_t>(0);
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    {
      HostileClients clients(options);
      const auto until = std::chrono::steady_clock::now() + lifetime;
      while (std::chrono::steady_clock::now() < until) {
        closed_->store(clients.closed_by_peer());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::_exit(0);
  }
  ~FloodProcess() {
    stop();
    if (closed_ != nullptr) ::munmap(closed_, sizeof *closed_);
  }
  FloodProcess(const FloodProcess&) = delete;
  FloodProcess& operator=(const FloodProcess&) = delete;

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Connections the endpoint closed so far (each was opened again).
  uint64_t closed_by_peer() const { return closed_ == nullptr ? 0 : closed_->load(); }

 private:
  pid_t pid_ = -1;
  std::atomic<uint64_t>* closed_ = nullptr;
};

}  // namespace kavro::agents::desktop_mcp::test
