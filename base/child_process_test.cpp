// base/child_process_test.cpp
// ChildProcess and ProcessHandle against real programs: waiting, killing from
// another thread, timeouts, what happens to handles once a child is reaped,
// and a child's life tied to the program's, not to the thread that started it.
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;

ChildProcess start(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  Result<ChildProcess> child = ChildProcess::spawn(o);
  if (!child.ok()) ADD_FAILURE() << child.error();
  return std::move(child).value();
}

ChildProcess start_sleeper() { return start({"/bin/sleep", "600"}); }

TEST(ChildProcess, WaitReapsOnceAndRemembers) {
  ChildProcess child = start({"/bin/sh", "-c", "echo hi; exit 7"});
  EXPECT_GT(child.pid(), 0);
  EXPECT_GE(child.pidfd(), 0);
  EXPECT_EQ(child.program(), "/bin/sh");
  EXPECT_FALSE(child.exit_status().has_value());

  Result<ExitStatus> status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->exit_code, 7);
  EXPECT_EQ(child.stdout_text(), "hi\n");
  EXPECT_EQ(child.pidfd(), -1);
  EXPECT_EQ(*child.wait(), *status);
  EXPECT_EQ(child.exit_status(), *status);
  // Reaped by us, so the pid is no longer a child of this process.
  EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, KillFromAnotherThreadEndsTheWait) {
  ChildProcess child = start_sleeper();
  ProcessHandle handle = child.handle();
  EXPECT_TRUE(handle.running());
  std::thread killer([handle] { EXPECT_TRUE(handle.kill().ok()); });
  Result<ExitStatus> status = child.wait();
  killer.join();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(handle.running());
}

TEST(ChildProcess, SignalsAfterTheReapAreRefused) {
  ChildProcess child = start({"/bin/true"});
  ProcessHandle handle = child.handle();
  ASSERT_TRUE(child.wait().ok());
  const std::string ended =
      "process " + std::to_string(child.pid()) + " (/bin/true) has already ended";
  Status s = handle.signal(SIGTERM);
  EXPECT_EQ(s.message(), ended);
  EXPECT_EQ(s.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(child.kill().message(), ended);
  EXPECT_EQ(ProcessHandle().kill().message(), "no process");
  EXPECT_FALSE(ProcessHandle().running());
}

TEST(ChildProcess, SignalsGoThroughToTheChild) {
  ChildProcess child = start_sleeper();
  ASSERT_TRUE(child.signal(SIGTERM).ok());
  EXPECT_EQ(child.wait()->signal, SIGTERM);
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  ProcessHandle handle;
  pid_t pid = -1;
  {
    ChildProcess child = start_sleeper();
    handle = child.handle();
    pid = child.pid();
  }
  EXPECT_FALSE(handle.running());
  EXPECT_EQ(handle.kill().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, MovingOntoARunningChildEndsIt) {
  ChildProcess child = start_sleeper();
  ProcessHandle first = child.handle();
  child = start({"/bin/true"});
  EXPECT_FALSE(first.running());
  EXPECT_TRUE(child.wait()->success());
}

TEST(ChildProcess, WaitForGivesUpAndLeavesTheChildRunning) {
  ChildProcess child = start_sleeper();
  Result<std::optional<ExitStatus>> r = child.wait_for(milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(child.handle().running());
  ASSERT_TRUE(child.kill().ok());
  r = child.wait_for(milliseconds(60000));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->signal, SIGKILL);
}

TEST(ChildProcess, FinishPastTheTimeoutKeepsWhatWasWritten) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo started; echo note >&2; exec sleep 600"};
  Result<ChildProcess> spawned = ChildProcess::spawn(o);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  ChildProcess child = std::move(spawned).value();
  // Serve the pipes until both lines arrived; the child then sleeps.
  while (child.stdout_text().empty() || child.stderr_text().empty()) {
    ASSERT_TRUE(child.wait_for(milliseconds(20)).ok());
  }
  Result<ProcessOutput> out = child.finish(milliseconds(0));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(out->stderr_text, "note\n");
}

TEST(ChildProcess, ThreadsSpawnAndWaitSideBySide) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 10; ++i) {
        ProcessOptions o;
        o.argv = {"/bin/echo", std::to_string(t), std::to_string(i)};
        Result<ProcessOutput> r = run_process(o);
        if (r.ok()) seen[t] += r->stdout_text;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += std::to_string(t) + " " + std::to_string(i) + "\n";
    EXPECT_EQ(seen[t], expected);
  }
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(ChildProcess, PipedStreamsAreHandedToTheOwnerOnce) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  Result<ChildProcess> child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  UniqueFd out = child->take_stdout_pipe();
  UniqueFd err = child->take_stderr_pipe();
  ASSERT_TRUE(out.valid());
  ASSERT_TRUE(err.valid());
  EXPECT_FALSE(child->take_stdout_pipe().valid());
  // Blocking reads to the end of file; the wait does not touch the pipes.
  EXPECT_EQ(read_all(out.get()), "out\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
  EXPECT_EQ(child->wait()->exit_code, 3);
  EXPECT_EQ(child->stdout_text(), "");

  ProcessOptions captured;
  captured.argv = {"/bin/true"};
  Result<ChildProcess> other = ChildProcess::spawn(captured);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->take_stdout_pipe().valid());
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// Generous: only a program that never ends runs into it.
constexpr std::chrono::seconds kHangLimit{60};

// A job thread starts the child and ends while the child runs on.
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "read line; echo \"got $line\""};
  o.stdin_bytes = "ping\n";  // written only when the owner waits
  std::optional<ChildProcess> child;
  pid_t starter_tid = 0;
  std::thread starter([&] {
    starter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Result<ChildProcess> spawned = ChildProcess::spawn(o);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    child.emplace(std::move(spawned).value());
  });
  starter.join();
  ASSERT_TRUE(child);
  // The kernel has finished with the thread (a parent-death signal tied to it
  // would have been sent by now).
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(starter_tid);
  ASSERT_TRUE(kavro::testing::eventually([&] { return !std::filesystem::exists(task); },
                                         kHangLimit));
  // Still alive: it takes its input and answers.
  Result<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(child->stdout_text(), "got ping\n");
}

// Waits until the process behind `pidfd` (not a child of ours) has ended.
bool ends(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(kHangLimit.count() * 1000)) == 1;
}

// kavro-desk killed outright: its children end with it, each by the signal it
// asked for.
TEST(ChildProcess, ChildrenEndWithTheProgramThatStartedThem) {
  kavro::testing::TempDir dir;
  const std::string term_seen = (dir / "term").string();
  const std::string trapping = (dir / "trapping").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string trace;  // what the child wrote on its way out
  } cases[] = {
      {"SIGKILL by default", {"/bin/sleep", "600"}, ""},
      {"SIGTERM when asked",
       {"--term", "/bin/sh", "-c",
        "trap 'echo TERM > " + term_seen + "; exit 0' TERM; : > " + trapping +
            "; while :; do sleep 0.1; done"},
       "TERM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.argv = {KAVRO_SPAWNING_PARENT};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.stdout_mode = Stdio::kPipe;
    Result<ChildProcess> parent = ChildProcess::spawn(o);
    ASSERT_TRUE(parent.ok()) << parent.error();
    UniqueFd out = parent->take_stdout_pipe();
    std::string line;
    char ch = 0;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0u)));
    ASSERT_TRUE(pidfd.valid());
    if (!c.trace.empty()) {  // its trap is set
      ASSERT_TRUE(kavro::testing::eventually([&] { return std::filesystem::exists(trapping); },
                                             kHangLimit));
    }

    ASSERT_TRUE(parent->kill().ok());
    EXPECT_EQ(parent->wait()->signal, SIGKILL);
    const bool ended = ends(pidfd.get());
    EXPECT_TRUE(ended);
    if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0u);
    if (!c.trace.empty()) {
      EXPECT_TRUE(kavro::testing::eventually(
          [&] { return kavro::testing::read_file(term_seen) == c.trace; }, kHangLimit));
    }
  }
}

}  // namespace
}  // namespace kavro
