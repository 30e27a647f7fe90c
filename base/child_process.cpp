// base/child_process.cpp
// A fork on the spawn thread (base/spawn_thread.h), where the child asks for its
// parent-death signal and execs; a close-on-exec pipe brings back the errno of
// a step that failed before the exec. Then pidfd_open; the child stays unreaped
// until waitid(P_PIDFD) here, so the pidfd and the pid keep naming it.
// SharedState::mutex guards the pidfd and the exit status, and is held both to
// signal and to reap.
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "base/os_error.h"
#include "base/spawn_thread.h"
#include "base/unique_fd.h"

extern char** environ;

namespace kavro {
namespace process_detail {

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

ExitStatus exit_status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exit_code = info.si_status;
  } else {
    s.signal = info.si_status;  // CLD_KILLED or CLD_DUMPED
  }
  return s;
}

struct SharedState {
  pid_t pid = -1;
  std::string program;
  std::mutex mutex;
  UniqueFd pidfd;                    // guarded by mutex; closed once reaped
  std::optional<ExitStatus> status;  // guarded by mutex; set once reaped

  Status signal(int sig) {
    std::lock_guard lock(mutex);
    if (!pidfd.valid()) {
      return FailedPrecondition("process " + std::to_string(pid) + " (" + program +
                                ") has already ended");
    }
    if (send_signal(pidfd.get(), sig) != 0) {
      return os_error(errno).with_prefix("cannot signal " + program + ": ");
    }
    return Status::Ok();
  }

  // Reaps the child if it has ended. Empty while it runs.
  Result<std::optional<ExitStatus>> try_reap() {
    std::lock_guard lock(mutex);
    if (status) return status;
    siginfo_t info{};
    int r = retry_on_eintr([&] { return waitid(P_PIDFD, pidfd.get(), &info, WEXITED | WNOHANG); });
    if (r != 0) {
      int err = errno;
      if (err == ECHILD) {
        // Someone else reaped it (see the process-wide rule in the header).
        pidfd.reset();
        status = ExitStatus{};
        return Error("the exit status of " + program +
                     " was lost: another part of the program "
                     "reaped process " +
                     std::to_string(pid));
      }
      return os_error(err).with_prefix("cannot wait for " + program + ": ");
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status = exit_status_of(info);
    pidfd.reset();
    return status;
  }

  // For the destructor: SIGKILL and a blocking reap, if still unreaped.
  void kill_and_reap() {
    std::lock_guard lock(mutex);
    if (!pidfd.valid()) return;
    send_signal(pidfd.get(), SIGKILL);
    siginfo_t info{};
    if (retry_on_eintr([&] { return waitid(P_PIDFD, pidfd.get(), &info, WEXITED); }) == 0) {
      status = exit_status_of(info);
    } else {
      status = ExitStatus{-1, SIGKILL};
    }
    pidfd.reset();
  }
};

}  // namespace process_detail

using process_detail::SharedState;

namespace {

constexpr size_t kReadPiece = 64 * 1024;


bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// "NAME=value" entries for the child.
Result<std::vector<std::string>> child_environment(const ProcessOptions& options) {
  for (const auto& [name, value] : options.set_env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return InvalidArgument("invalid environment variable name or value: " + name);
    }
  }
  std::vector<std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = env_name(entry);
      bool unset = std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                   options.unset_env.end();
      if (!unset && options.set_env.count(name) == 0) env.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  return env;
}

// argv[0] as a path: itself when it holds a '/', else the first executable file
// of that name in an absolute folder of the child's PATH.
Result<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) search = entry.substr(5);
  }
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path found, find_in_search_path(name, search));
  return found.string();
}

// A close-on-exec pipe whose ends are both above 2, so that placing one on the
// child's 0, 1 or 2 never meets itself.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return os_error(errno);
    end->reset(moved);
  }
  return Status::Ok();
}

Status set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return os_error(errno);
  return Status::Ok();
}

// Everything the child does between its fork and its exec, prepared in the
// parent: the child itself only makes async-signal-safe calls.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Per standard stream 0, 1, 2: a descriptor to place there, kOpenNull, or
  // kKeep (the parent's own).
  int stdio[3] = {};
  const char* cwd = nullptr;  // nullptr: the parent's folder
  int death_signal = 0;
  pid_t parent = -1;
  int error_fd = -1;  // close-on-exec write end: the errno of a failed step
  int max_fd = 0;     // highest descriptor number, for the slow way of closing
};
constexpr int kOpenNull = -1;
constexpr int kKeep = -2;

[[noreturn]] void child_failed(int error_fd, int err) {
  (void)!::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

// Closes every descriptor from `from` to `to` (inclusive).
void close_between(unsigned from, unsigned to, int max_fd) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd <= static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

// In the forked child: never returns.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) child_failed(plan.error_fd, errno);
    // The program ended between the fork and the request: no signal will come.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    int source = plan.stdio[target];
    if (source == kKeep) continue;
    if (source == kOpenNull) {
      source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) child_failed(plan.error_fd, errno);
      if (source == target) continue;
    }
    if (::dup2(source, target) < 0) child_failed(plan.error_fd, errno);
    if (plan.stdio[target] == kOpenNull) ::close(source);
  }
  // Nothing but 0, 1 and 2 reaches the program, whatever other threads opened;
  // the error pipe closes itself at the exec.
  const unsigned error_fd = static_cast<unsigned>(plan.error_fd);
  close_between(3, error_fd - 1, plan.max_fd);
  close_between(error_fd + 1, ~0U, plan.max_fd);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_failed(plan.error_fd, errno);
  // Signals the program ignores or handles start at their defaults, and none is
  // blocked (the spawn thread blocks them all).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_failed(plan.error_fd, errno);
}

// Forks on the spawn thread, whose life (the program's) the child's
// parent-death signal follows. Answers the child's pid, or the errno of the
// fork or of the child's failed step (the child is then reaped).
Result<pid_t> fork_and_exec(ExecPlan plan) {
  UniqueFd error_read, error_write;
  KAVRO_RETURN_IF_ERROR(make_pipe(error_read, error_write));
  plan.error_fd = error_write.get();
  plan.parent = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;
  run_on_spawn_thread([&] {
    pid = ::_Fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) fork_error = errno;
  });
  error_write.reset();
  if (pid < 0) return os_error(fork_error);
  int child_error = 0;
  const ssize_t n =
      retry_on_eintr([&] { return ::read(error_read.get(), &child_error, sizeof child_error); });
  if (n <= 0) return pid;  // the exec closed the pipe
  retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
  return os_error(n == sizeof child_error ? child_error : EIO);
}

// write() that turns a closed reader into EPIPE without raising SIGPIPE in this
// process: SIGPIPE is blocked on this thread for the call and a SIGPIPE it
// caused is taken off the pending set.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = retry_on_eintr([&] { return ::write(fd, data, size); });
  int err = errno;
  if (n < 0 && err == EPIPE && !already_pending) {
    const timespec zero{};
    retry_on_eintr([&] { return sigtimedwait(&pipe_set, nullptr, &zero); });
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

// Keeps the newest bytes: trims to `max` once the text is twice that long, so
// the copying stays linear in the output.
void append_capped(std::string& text, const char* data, size_t size, size_t max) {
  if (max == 0) return;
  text.append(data, size);
  if (text.size() > 2 * max) text.erase(0, text.size() - max);
}

void trim_to(std::string& text, size_t max) {
  if (text.size() > max) text.erase(0, text.size() - max);
}

}  // namespace

struct ChildProcess::Impl {
  std::shared_ptr<SharedState> state;
  UniqueFd stdin_fd;  // parent's write end while bytes remain
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  UniqueFd stdout_pipe;  // Stdio::kPipe read ends, until the owner takes them
  UniqueFd stderr_pipe;
  std::string stdin_bytes;
  size_t stdin_written = 0;
  std::optional<std::string> stdin_error;
  std::string out;
  std::string err;
  size_t max_capture = 0;

  ~Impl() {
    if (state) state->kill_and_reap();
  }

  // One read from a readable pipe; closes it at end of file or on an error.
  // Returns false when nothing more was available.
  bool read_some(UniqueFd& fd, std::string& into) {
    char buf[kReadPiece];
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n > 0) {
      append_capped(into, buf, static_cast<size_t>(n), max_capture);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    fd.reset();
    return false;
  }

  void write_some() {
    size_t left = stdin_bytes.size() - stdin_written;
    if (left > 0) {
      ssize_t n = write_without_sigpipe(stdin_fd.get(), stdin_bytes.data() + stdin_written,
                                        std::min(left, kReadPiece));
      if (n > 0) {
        stdin_written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The child stopped reading: the rest is dropped, and the refusal kept
        // for the owner.
        stdin_error = os_error_text(errno);
        stdin_fd.reset();
        std::string().swap(stdin_bytes);
        return;
      }
    }
    if (stdin_written == stdin_bytes.size()) {
      stdin_fd.reset();
      std::string().swap(stdin_bytes);
    }
  }

  // After the exit: takes what is already in the pipes without waiting for an
  // end of file that a grandchild holding the pipe might never give. A pipe
  // holds at most 1 MiB, so a bounded number of reads empties it even while a
  // grandchild keeps writing.
  void collect_rest() {
    // Input the child ended without taking: one last try says whether its
    // reader is gone (a program it started may still hold the pipe).
    if (stdin_fd.valid()) write_some();
    stdin_fd.reset();
    constexpr int kMaxReads = 2 * (1 << 20) / kReadPiece;
    for (int i = 0; i < kMaxReads && stdout_fd.valid() && read_some(stdout_fd, out); ++i) {
    }
    for (int i = 0; i < kMaxReads && stderr_fd.valid() && read_some(stderr_fd, err); ++i) {
    }
    stdout_fd.reset();
    stderr_fd.reset();
    trim_to(out, max_capture);
    trim_to(err, max_capture);
  }

  // Serves the pipes until the child has ended and is reaped (true) or the
  // deadline passes (false).
  Result<bool> pump(std::optional<std::chrono::steady_clock::time_point> deadline) {
    int pidfd;
    {
      std::lock_guard lock(state->mutex);
      if (state->status) return true;
      pidfd = state->pidfd.get();
    }
    for (;;) {
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {pidfd, POLLIN, 0};
      int out_slot = -1, err_slot = -1, in_slot = -1;
      if (stdout_fd.valid()) {
        out_slot = static_cast<int>(count);
        fds[count++] = {stdout_fd.get(), POLLIN, 0};
      }
      if (stderr_fd.valid()) {
        err_slot = static_cast<int>(count);
        fds[count++] = {stderr_fd.get(), POLLIN, 0};
      }
      if (stdin_fd.valid()) {
        in_slot = static_cast<int>(count);
        fds[count++] = {stdin_fd.get(), POLLOUT, 0};
      }
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
      int ready = ::poll(fds, count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return os_error(errno).with_prefix("cannot wait for " + state->program + ": ");
      }
      if (out_slot >= 0 && fds[out_slot].revents != 0) read_some(stdout_fd, out);
      if (err_slot >= 0 && fds[err_slot].revents != 0) read_some(stderr_fd, err);
      if (in_slot >= 0 && fds[in_slot].revents != 0) write_some();
      if (fds[0].revents != 0) {
        KAVRO_ASSIGN_OR_RETURN(std::optional<ExitStatus> ended, state->try_reap());
        if (ended) {
          collect_rest();
          return true;
        }
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        trim_to(out, max_capture);
        trim_to(err, max_capture);
        return false;
      }
    }
  }
};

// ---- ProcessHandle ----

Status ProcessHandle::signal(int sig) const {
  if (!state_) return FailedPrecondition("no process");
  return state_->signal(sig);
}

Status ProcessHandle::kill() const { return signal(SIGKILL); }

bool ProcessHandle::running() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->status.has_value();
}

// ---- ChildProcess ----

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& options) {
  if (options.argv.empty()) {
    return InvalidArgument("cannot start a program: the argument list is empty");
  }
  const std::string& program = options.argv[0];
  const std::string context = "cannot start " + program + ": ";
  for (const auto& arg : options.argv) {
    if (has_nul(arg)) return InvalidArgument(context + "an argument contains a NUL byte");
  }
  KAVRO_ASSIGN_OR_RETURN(std::vector<std::string> env, child_environment(options));
  KAVRO_ASSIGN_OR_RETURN(std::string path, [&]() -> Result<std::string> {
    Result<std::string> found = find_program(program, env);
    if (!found.ok()) return found.status().with_prefix(context);
    return found;
  }());
  if (options.cwd) {
    const std::string folder = options.cwd->string();
    const std::string where = context + "working folder " + folder + ": ";
    if (has_nul(folder)) return InvalidArgument(where + "the path contains a NUL byte");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return os_error(errno).with_prefix(where);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR).with_prefix(where);
  }

  auto impl = std::make_unique<Impl>();
  impl->max_capture = options.max_capture;
  ExecPlan plan;
  UniqueFd child_stdin, child_stdout, child_stderr;
  if (options.stdin_bytes) {
    KAVRO_RETURN_IF_ERROR(make_pipe(child_stdin, impl->stdin_fd).with_prefix(context));
    KAVRO_RETURN_IF_ERROR(set_nonblocking(impl->stdin_fd.get()).with_prefix(context));
    impl->stdin_bytes = *options.stdin_bytes;
    plan.stdio[0] = child_stdin.get();
  } else {
    plan.stdio[0] = kOpenNull;
  }
  const struct {
    Stdio mode;
    int target;
    UniqueFd* parent_end;
    UniqueFd* child_end;
  } outputs[] = {
      {options.stdout_mode, 1, &impl->stdout_fd, &child_stdout},
      {options.stderr_mode, 2, &impl->stderr_fd, &child_stderr},
  };
  for (const auto& o : outputs) {
    if (o.mode == Stdio::kPipe) {
      UniqueFd& read_end = o.target == 1 ? impl->stdout_pipe : impl->stderr_pipe;
      KAVRO_RETURN_IF_ERROR(make_pipe(read_end, *o.child_end).with_prefix(context));
      plan.stdio[o.target] = o.child_end->get();
    } else if (o.mode == Stdio::kCapture) {
      KAVRO_RETURN_IF_ERROR(make_pipe(*o.parent_end, *o.child_end).with_prefix(context));
      KAVRO_RETURN_IF_ERROR(set_nonblocking(o.parent_end->get()).with_prefix(context));
      plan.stdio[o.target] = o.child_end->get();
    } else if (o.mode == Stdio::kNull) {
      plan.stdio[o.target] = kOpenNull;
    } else {
      plan.stdio[o.target] = kKeep;
    }
  }

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd ? cwd.c_str() : nullptr;
  plan.death_signal = options.parent_death_signal;
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                    : 65536;

  Result<pid_t> forked = fork_and_exec(plan);
  if (!forked.ok()) return forked.status().with_prefix(context);
  const pid_t pid = *forked;
  child_stdin.reset();
  child_stdout.reset();
  child_stderr.reset();

  impl->state = std::make_shared<SharedState>();
  impl->state->pid = pid;
  impl->state->program = program;
  impl->state->pidfd.reset(process_detail::open_pidfd(pid));
  if (!impl->state->pidfd.valid()) {
    int err = errno;
    // Still our unreaped child, so its pid is still its own.
    ::kill(pid, SIGKILL);
    retry_on_eintr([&] { return waitpid(pid, nullptr, 0); });
    impl->state.reset();
    return os_error(err).with_prefix(context + "cannot watch process " + std::to_string(pid) +
                                     ": ");
  }
  // An empty stdin closes at once.
  if (impl->stdin_fd.valid() && impl->stdin_bytes.empty()) impl->stdin_fd.reset();
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return impl_->state->pid; }

int ChildProcess::pidfd() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->pidfd.get();
}

const std::string& ChildProcess::program() const { return impl_->state->program; }
ProcessHandle ChildProcess::handle() const { return ProcessHandle(impl_->state); }
Status ChildProcess::signal(int sig) { return impl_->state->signal(sig); }
Status ChildProcess::kill() { return signal(SIGKILL); }

Result<ExitStatus> ChildProcess::wait() {
  KAVRO_ASSIGN_OR_RETURN(bool ended, impl_->pump(std::nullopt));
  (void)ended;  // always true without a deadline
  return *exit_status();
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  KAVRO_ASSIGN_OR_RETURN(bool ended, impl_->pump(std::chrono::steady_clock::now() + timeout));
  if (!ended) return std::optional<ExitStatus>();
  return exit_status();
}

std::optional<ExitStatus> ChildProcess::exit_status() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->status;
}

UniqueFd ChildProcess::take_stdout_pipe() { return std::move(impl_->stdout_pipe); }
UniqueFd ChildProcess::take_stderr_pipe() { return std::move(impl_->stderr_pipe); }

const std::string& ChildProcess::stdout_text() const { return impl_->out; }
const std::string& ChildProcess::stderr_text() const { return impl_->err; }

Result<ProcessOutput> ChildProcess::finish(std::optional<std::chrono::milliseconds> timeout) {
  ProcessOutput output;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  KAVRO_ASSIGN_OR_RETURN(bool ended, impl_->pump(deadline));
  if (!ended) {
    output.timed_out = true;
    // A failed kill means the child was reaped meanwhile; the wait below sees it.
    (void)kill();
    KAVRO_ASSIGN_OR_RETURN(ended, impl_->pump(std::nullopt));
  }
  output.status = *exit_status();
  output.stdout_text = std::move(impl_->out);
  output.stderr_text = std::move(impl_->err);
  output.stdin_error = impl_->stdin_error;
  output.stdin_written = impl_->stdin_written;
  impl_->out.clear();
  impl_->err.clear();
  return output;
}

}  // namespace kavro
