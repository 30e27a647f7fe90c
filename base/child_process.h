// base/child_process.h
// A running child program, owned by one ChildProcess object (RAII: destroying it
// kills the child with SIGKILL and reaps it if it still runs). Right after the
// spawn the child is pinned by a pidfd; it stays unreaped until this object reaps
// it, so its pid cannot be reused meanwhile, and every signal goes through the
// pidfd. Pipes are read with poll() alongside the pidfd, so a child filling both
// its stdout and stderr never blocks on a full pipe.
//
// Threads: a ChildProcess is used by one thread at a time (its owner). Any thread
// may hold a ProcessHandle (copied from handle()) and signal or kill the child
// through it; the handle and the reaping share one mutex, so a signal can never
// reach a process that is already reaped.
//
// Process-wide rule: nothing else in the program may reap children it did not
// start (no waitpid(-1), SIGCHLD not set to SIG_IGN), or the exit status is lost.
// Every child ends with the program, however the program ends: it is forked on
// the spawn thread (base/spawn_thread.h) and receives its parent-death signal
// (ProcessOptions::parent_death_signal) when the program is gone.
//
//   KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options));
//   ProcessHandle cancel = child.handle();       // e.g. stored for a Stop button
//   KAVRO_ASSIGN_OR_RETURN(ProcessOutput out, child.finish(std::chrono::minutes(5)));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro {

namespace process_detail {
struct SharedState;
}

// A thread-safe way to signal a child owned by someone else. Cheap to copy; it
// never keeps the child running and never reaps it.
class ProcessHandle {
 public:
  ProcessHandle() = default;  // refers to no process

  // Sends `sig` through the pidfd. Fails with kFailedPrecondition
  // "process 1234 (/bin/sleep) has already ended" once the child is reaped,
  // and "no process" for a default-constructed handle.
  Status signal(int sig) const;
  Status kill() const;  // SIGKILL
  // True until the owner reaps the child (a child that exited but is not yet
  // reaped still counts as running).
  bool running() const;

 private:
  friend class ChildProcess;
  explicit ProcessHandle(std::shared_ptr<process_detail::SharedState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<process_detail::SharedState> state_;
};

class ChildProcess {
 public:
  // Starts argv (no shell) with signals reset to their defaults, an empty
  // signal mask, no descriptors but 0, 1 and 2, and its parent-death signal
  // set. Blocks until the program is executing or has failed to start, which is
  // reported here, naming the program:
  //   "cannot start kavro-none: No such file or directory (os error 2)"
  //   "cannot start /bin/sh: working folder /gone: No such file or directory (os error 2)"
  //   "cannot start a program: the argument list is empty"  (kInvalidArgument)
  // Arguments, environment entries and the folder must not contain NUL bytes.
  static Result<ChildProcess> spawn(const ProcessOptions& options);

  // A moved-from ChildProcess may only be assigned to or destroyed.
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;  // kills and reaps the old child
  ~ChildProcess();

  pid_t pid() const;
  int pidfd() const;                   // -1 once reaped
  const std::string& program() const;  // argv[0]
  ProcessHandle handle() const;

  Status signal(int sig);  // same as handle().signal(sig)
  Status kill();           // SIGKILL

  // Blocks until the child ends (feeding stdin and reading captured pipes
  // meanwhile), reaps it and returns how it ended. Later calls return the same.
  Result<ExitStatus> wait();
  // As wait(), but gives up after `timeout`: then the value is empty and the
  // child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // How it ended, once reaped.
  std::optional<ExitStatus> exit_status() const;

  // The read end of a Stdio::kPipe stream, once: blocking and close-on-exec,
  // for a reader thread of the owner's. An invalid descriptor for a stream
  // that is not piped, or when taken already.
  UniqueFd take_stdout_pipe();
  UniqueFd take_stderr_pipe();

  // Captured so far (the last max_capture bytes after a wait).
  const std::string& stdout_text() const;
  const std::string& stderr_text() const;

  // Waits up to `timeout` (forever when unset); past it kills and reaps the
  // child and sets timed_out. Moves the captured text out.
  Result<ProcessOutput> finish(std::optional<std::chrono::milliseconds> timeout);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro
