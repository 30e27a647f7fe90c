// base/process.h
// Running a child program to its end: the options every child takes (argv, never
// a shell string; working folder; environment; what becomes of stdin, stdout and
// stderr; a timeout), its exit status and captured output. run_process blocks
// the calling thread, so call it from the blocking pool; it is safe from any
// thread. For a child that runs alongside, or that another thread may cancel,
// use ChildProcess (base/child_process.h).
//
//   ProcessOptions options;
//   options.argv = {"ffprobe", "-v", "error", path.string()};
//   options.timeout = std::chrono::seconds(30);
//   KAVRO_ASSIGN_OR_RETURN(ProcessOutput out, run_process(options));
//   if (!out.status.success()) return Error("ffprobe " + out.status.describe() + ": " +
//                                           stderr_tail(out.stderr_text));
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kavro {

// What one of the child's output streams is connected to.
enum class Stdio {
  kCapture,  // a pipe read into ProcessOutput (tail kept, see max_capture)
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe whose blocking read end the owner takes (ChildProcess only)
};

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a '/', otherwise a name looked
  // up in the absolute folders of the child's PATH (empty and relative entries
  // are skipped, so nothing is found in the working folder by accident).
  std::vector<std::string> argv;
  // Working folder of the child; the parent's when unset.
  std::optional<std::filesystem::path> cwd;
  // Environment: the parent's (read at spawn) unless clear_env; then unset_env
  // removes names and set_env adds or replaces. clear_env with set_env is a full
  // replacement. As the parent's is read unlocked, the program must not call
  // setenv/unsetenv once other threads run.
  bool clear_env = false;
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  // Bytes written to the child's stdin, which is then closed; when unset, stdin
  // is /dev/null. Bytes the child does not read before it exits are dropped
  // (ProcessOutput::stdin_error says so).
  std::optional<std::string> stdin_bytes;
  Stdio stdout_mode = Stdio::kCapture;
  Stdio stderr_mode = Stdio::kCapture;
  // run_process kills the child (SIGKILL) after this long; ChildProcess::finish
  // takes its own timeout instead.
  std::optional<std::chrono::milliseconds> timeout;
  // Most bytes kept of each captured stream; past it the oldest bytes go and
  // the last max_capture bytes remain.
  size_t max_capture = 1 << 20;
  // The signal the child receives when the program that started it ends,
  // however it ends (also by SIGKILL). A child that can finish its work
  // cleanly on a signal (sonotap stops on SIGTERM) may take that one instead.
  int parent_death_signal = SIGKILL;
};

// How a child ended: exactly one of `exit_code` (>= 0) and `signal` (> 0).
struct ExitStatus {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // 0 when the program exited

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && exit_code == 0; }
  // "exited with code 3" or "killed by signal 9 (SIGKILL)".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_text;  // empty unless captured
  std::string stderr_text;  // empty unless captured
  bool timed_out = false;   // killed because the timeout passed
  // When the child refused its standard input (closed it, or ended without
  // reading it) before all of stdin_bytes was written: the system's text of
  // the failed write ("Broken pipe (os error 32)"), and how many bytes it
  // took before that.
  std::optional<std::string> stdin_error;
  size_t stdin_written = 0;
};

// Starts the child, feeds stdin, captures output and waits for the end. On a
// thread whose runner is stopping (base/thread_cancel.h) the wait ends: the
// child is killed and reaped, and the answer is kCancelled "<program> was
// stopped: the program is ending". A
// non-zero exit is a normal result (check status); errors are failures to run:
//   "cannot start ffprobe: No such file or directory (os error 2)"  (kNotFound)
//   "/bin/sleep timed out after 100 ms"  (kDeadlineExceeded; the child is killed
//   and reaped first).
// When the child exits while a program it started still holds its stdout or
// stderr open, whatever is already written is collected and the wait ends.
Result<ProcessOutput> run_process(const ProcessOptions& options);

// Where the program `name` (a bare name) is found: the first executable
// regular file of that name in the absolute folders of `search`, a
// colon-separated list like $PATH. Empty and relative entries are skipped, so
// nothing is found in the working folder by accident. Fails with the system's
// text: ENOENT's, or EACCES's when such a file is there but not executable.
Result<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search);

// The last lines of a program's stderr for an error message: at most
// `max_lines` lines and `max_bytes` bytes (cut at a UTF-8 character boundary),
// without surrounding blank space. "" when there is nothing to show.
std::string stderr_tail(const std::string& text, size_t max_lines = 10, size_t max_bytes = 2000);

}  // namespace kavro
