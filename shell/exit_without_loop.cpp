// shell/exit_without_loop.cpp
#include "shell/exit_without_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write_hold.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace kavro::shell {
namespace {

// A capture program asked to end, and a descriptor that becomes readable once
// it has exited (reaped or not).
struct EndingChild {
  std::string what;
  UniqueFd exited;
};

// A descriptor of `pid`'s end, taken before the signal: the child is not
// reaped while its session holds it, so the number is still its own.
UniqueFd exit_descriptor(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether every child has exited by `deadline`.
bool wait_children(std::vector<EndingChild>& children, const Clock& clock,
                   std::chrono::steady_clock::time_point deadline) {
  for (EndingChild& child : children) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now());
      pollfd wait{child.exited.get(), POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0) return false;
      if (errno != EINTR) break;
    }
  }
  return true;
}

}  // namespace

void end_without_event_loop(Services& services, std::chrono::milliseconds limit) {
  namespace logging = kavro::logging;
  const auto deadline = services.clock.steady_now() + limit;
  std::vector<EndingChild> children;
  if (auto session = services.states.live_translation().current()) {
    if (std::optional<pid_t> pid = session->child_pid()) {
      UniqueFd exited = exit_descriptor(*pid);
      if (exited.valid() && session->signal_child(SIGTERM).ok()) {
        children.push_back({"the live recording's capture program", std::move(exited)});
      }
    }
  }
  if (auto clip = services.voice_notes.current()) {
    UniqueFd exited = exit_descriptor(clip->child_pid);
    if (exited.valid() && clip->signal_child(SIGTERM).ok()) {
      children.push_back({"the voice clip's capture program", std::move(exited)});
    }
  }
  std::vector<logging::LogRecord> lines;
  for (const EndingChild& child : children) {
    lines.push_back({logging::LogLevel::kInfo, logging::kRootTarget,
                     "Asked " + child.what + " to end (SIGTERM)"});
  }
  std::vector<std::string> left;
  const auto writes_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - services.clock.steady_now());
  if (!hold_atomic_writes(writes_limit)) left.push_back("a file write");
  if (!wait_children(children, services.clock, deadline)) {
    // It goes on closing its tracks after the program is gone (and gets
    // SIGTERM again as its parent ends): its files are whole once it exits.
    left.push_back("a capture program closing its tracks");
  }
  if (!left.empty()) {
    std::string named;
    for (const std::string& what : left) named += (named.empty() ? "" : ", ") + what;
    lines.push_back({logging::LogLevel::kWarn, logging::kRootTarget,
                     "The program ends without waiting for " + named + ", which had not finished"});
  }
  // Not through the logger: a thread stuck in a write to the log file (its
  // folder on a file system that hangs) holds the file's lock, and this end
  // would wait on it. A child process writes the lines instead; they land when
  // the file takes them, and the wait for them ends with the others'.
  const auto lines_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - services.clock.steady_now());
  logging::log_from_child(lines, std::max(lines_limit, std::chrono::milliseconds(0)));
}

}  // namespace kavro::shell
