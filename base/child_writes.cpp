// base/child_writes.cpp
// The child is made with a bare clone system call rather than fork(): fork()
// first takes locks of the C library (its stdio list, malloc's arenas, the
// handlers registered with pthread_atfork) that a thread stuck in a write may
// hold, and then the caller would wait on that thread after all. The child
// therefore runs on a copy of the caller's memory in which other threads held
// what they held: it calls nothing but system calls and allocates nothing.
#include "base/child_writes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/unique_fd.h"

namespace kavro {
namespace {

// One piece as the child sees it: only pointers into the caller's memory.
struct ChildPiece {
  int fd;            // -1: open `file`
  const char* file;  // for fd -1
  const char* data;
  size_t size;
  bool last_use;  // of `fd`: the child closes it after this piece
};

// Closes every descriptor from `from` to `to` (inclusive); system calls only.
void close_span(unsigned from, unsigned to, unsigned max_fd) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd <= max_fd; ++fd) ::close(static_cast<int>(fd));
}

void write_whole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// In the child: never returns.
[[noreturn]] void run_writes(const std::vector<ChildPiece>& pieces, const std::vector<int>& keep,
                             unsigned max_fd) {
  ::prctl(PR_SET_NAME, "kavro-write", 0, 0, 0);
  // The program's handlers (which write to its own descriptors) are not the
  // child's: a signal ends it, and a broken pipe fails only that write.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if (sig == SIGPIPE || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) ||
        (now.sa_flags & SA_SIGINFO) != 0) {
      struct sigaction next {};
      next.sa_handler = sig == SIGPIPE ? SIG_IGN : SIG_DFL;
      ::sigaction(sig, &next, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // `keep` is sorted: close the gaps between the descriptors written to,
  // standard input, output and error included when no piece goes there (a reader of
  // the program's output sees its end without waiting for this child).
  unsigned from = 0;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) close_span(from, static_cast<unsigned>(fd) - 1, max_fd);
    from = std::max(from, static_cast<unsigned>(fd) + 1);
  }
  close_span(from, ~0U, max_fd);
  for (const ChildPiece& piece : pieces) {
    int fd = piece.fd;
    if (fd < 0) {
      do {
        fd = ::open(piece.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) continue;
    }
    write_whole(fd, piece.data, piece.size);
    if (piece.fd < 0 || piece.last_use) ::close(fd);
  }
  ::_exit(0);
}

}  // namespace

ChildWrites write_from_child(std::span<const PlacedBytes> writes, std::chrono::milliseconds limit) {
  // Everything the child reads is made here, before the clone.
  std::vector<ChildPiece> pieces;
  std::vector<int> keep;
  pieces.reserve(writes.size());
  for (const PlacedBytes& w : writes) {
    if (w.bytes.empty()) continue;
    pieces.push_back({w.place.fd, w.place.file.c_str(), w.bytes.data(), w.bytes.size(), false});
    if (w.place.fd >= 0) keep.push_back(w.place.fd);
  }
  if (pieces.empty()) return ChildWrites::kDone;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (piece->fd < 0) continue;
    piece->last_use = std::none_of(pieces.rbegin(), piece,
                                   [&](const ChildPiece& later) { return later.fd == piece->fd; });
  }
  std::sort(keep.begin(), keep.end());
  rlimit files{};
  const unsigned max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                              ? static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                              : 1 << 20;

  int pidfd = -1;
  const long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, 0);
  if (pid < 0) return ChildWrites::kNoChild;
  if (pid == 0) run_writes(pieces, keep, max_fd);

  const UniqueFd exited(pidfd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{exited.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) break;
    if (ready == 0) return ChildWrites::kLeftRunning;
    if (errno != EINTR) return ChildWrites::kLeftRunning;
  }
  while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
  }
  return ChildWrites::kDone;
}

}  // namespace kavro
