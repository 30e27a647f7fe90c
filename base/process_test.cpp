// base/process_test.cpp
// run_process against real programs (/bin/sh, cat, env, pwd, grep, head, sleep).
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/thread_cancel.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

ProcessOutput run_ok(const ProcessOptions& options) {
  Result<ProcessOutput> r = run_process(options);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *std::move(r) : ProcessOutput{};
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  const struct {
    std::string script;
    ExitStatus status;
    std::string description;
  } kCases[] = {
      {"exit 0", {0, 0}, "exited with code 0"},
      {"exit 3", {3, 0}, "exited with code 3"},
      {"exit 255", {255, 0}, "exited with code 255"},
      {"kill -TERM $$", {-1, SIGTERM}, "killed by signal 15 (SIGTERM)"},
      {"kill -KILL $$", {-1, SIGKILL}, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : kCases) {
    ProcessOutput out = run_ok(sh(c.script));
    EXPECT_EQ(out.status, c.status) << c.script;
    EXPECT_EQ(out.status.describe(), c.description);
    EXPECT_EQ(out.status.success(), c.script == "exit 0");
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(RunProcess, CapturesStdoutAndStderrApart) {
  ProcessOutput out = run_ok(sh("printf 'to out\\n'; printf 'to err' >&2; printf more"));
  EXPECT_EQ(out.stdout_text, "to out\nmore");
  EXPECT_EQ(out.stderr_text, "to err");
}

TEST(RunProcess, StreamsGoWhereTheModesSay) {
  // The child reports where its stdin and stdout point, on the captured stderr.
  ProcessOptions o;
  o.argv = {"/usr/bin/find",
            "/proc/self/fd/0",
            "/proc/self/fd/1",
            "-maxdepth",
            "0",
            "-fprintf",
            "/dev/stderr",
            "%l\n"};
  o.stdout_mode = Stdio::kNull;
  ProcessOutput out = run_ok(o);
  EXPECT_EQ(out.stderr_text, "/dev/null\n/dev/null\n");
  EXPECT_EQ(out.stdout_text, "");

  ProcessOptions quiet = sh("echo lost; echo lost too >&2");
  quiet.stdout_mode = Stdio::kNull;
  quiet.stderr_mode = Stdio::kNull;
  out = run_ok(quiet);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_text + out.stderr_text, "");
}

TEST(RunProcess, StdinIsNullUnlessBytesAreGiven) {
  ProcessOptions cat;
  cat.argv = {"/bin/cat"};
  ProcessOutput out = run_ok(cat);  // would hang if stdin were left open
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_TRUE(out.status.success());

  cat.stdin_bytes = "line one\nline two";
  EXPECT_EQ(run_ok(cat).stdout_text, "line one\nline two");

  cat.stdin_bytes = "";
  EXPECT_EQ(run_ok(cat).stdout_text, "");
}

TEST(RunProcess, LargeStdinAndStdoutFlowTogether) {
  // cat writes back while we still write: both pipes must be served at once.
  std::string bytes(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  ProcessOptions cat;
  cat.argv = {"/bin/cat"};
  cat.stdin_bytes = bytes;
  cat.max_capture = bytes.size();
  ProcessOutput out = run_ok(cat);
  EXPECT_EQ(out.stdout_text.size(), bytes.size());
  EXPECT_TRUE(out.stdout_text == bytes);
}

TEST(RunProcess, AChildThatRefusesItsInputIsReported) {
  // The rest of stdin is dropped and the refusal kept; no SIGPIPE reaches
  // this process.
  const std::string big(8 * 1024 * 1024, 'x');
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string output;
    bool refused;
  } cases[] = {
      {{"/usr/bin/head", "-c", "3"}, big, "xxx", true},  // stops reading
      {{"/bin/true"}, big, "", true},                    // never reads
      {{"/bin/cat"}, "line", "line", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    ProcessOptions o;
    o.argv = c.argv;
    o.stdin_bytes = c.input;
    ProcessOutput out = run_ok(o);
    EXPECT_EQ(out.stdout_text, c.output);
    EXPECT_TRUE(out.status.success());
    if (c.refused) {
      EXPECT_EQ(out.stdin_error, std::optional<std::string>("Broken pipe (os error 32)"));
      EXPECT_LT(out.stdin_written, c.input.size());
    } else {
      EXPECT_EQ(out.stdin_error, std::nullopt);
      EXPECT_EQ(out.stdin_written, c.input.size());
    }
  }
}

TEST(RunProcess, TenMegabytesOfOutputKeepTheTail) {
  ProcessOutput out = run_ok(sh("head -c 10485760 /dev/zero; printf END"));
  ASSERT_EQ(out.stdout_text.size(), size_t{1} << 20);  // the default max_capture
  EXPECT_EQ(out.stdout_text.substr(out.stdout_text.size() - 3), "END");
  EXPECT_EQ(out.stdout_text.find_first_not_of('\0'), out.stdout_text.size() - 3);
}

TEST(RunProcess, ChattyStderrBeforeStdoutDoesNotBlock) {
  ProcessOptions o = sh("head -c 5000000 /dev/zero >&2; head -c 5000000 /dev/zero; echo done >&2");
  o.max_capture = 8 * 1024 * 1024;
  ProcessOutput out = run_ok(o);
  EXPECT_EQ(out.stdout_text.size(), 5000000u);
  EXPECT_EQ(out.stderr_text.size(), 5000005u);
  EXPECT_TRUE(out.status.success());
}

TEST(RunProcess, EnvironmentChangesTakeEffect) {
  ASSERT_EQ(setenv("KAVRO_PROCESS_TEST_INHERITED", "from parent", 1), 0);
  ProcessOptions o =
      sh("printf '%s|%s|%s' \"$KAVRO_PROCESS_TEST_INHERITED\" \"$KAVRO_SET\" "
         "\"${KAVRO_PROCESS_TEST_GONE-unset}\"");
  ProcessOutput out = run_ok(o);
  EXPECT_EQ(out.stdout_text, "from parent||unset");

  ASSERT_EQ(setenv("KAVRO_PROCESS_TEST_GONE", "here", 1), 0);
  o.set_env = {{"KAVRO_SET", "a=b c"}, {"KAVRO_PROCESS_TEST_INHERITED", "replaced"}};
  o.unset_env = {"KAVRO_PROCESS_TEST_GONE"};
  EXPECT_EQ(run_ok(o).stdout_text, "replaced|a=b c|unset");

  // A full replacement: nothing of the parent's environment is left.
  ProcessOptions env;
  env.argv = {"/usr/bin/env"};
  env.clear_env = true;
  env.set_env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(run_ok(env).stdout_text, "A=1\nB=2\n");
  unsetenv("KAVRO_PROCESS_TEST_INHERITED");
  unsetenv("KAVRO_PROCESS_TEST_GONE");
}

TEST(RunProcess, RunsInTheGivenWorkingFolder) {
  testing::TempDir dir;
  fs::create_directory(dir / "work");
  ProcessOptions o;
  o.argv = {"/bin/pwd", "-P"};
  o.cwd = dir / "work";
  EXPECT_EQ(run_ok(o).stdout_text, fs::canonical(dir / "work").string() + "\n");
}

TEST(RunProcess, BareNamesAreFoundOnlyInAbsolutePathFolders) {
  testing::TempDir dir;
  testing::write_file(dir / "bin" / "kavro-tool", "#!/bin/sh\necho tool ran\n");
  fs::permissions(dir / "bin" / "kavro-tool", fs::perms::owner_all);

  ProcessOptions o;
  o.argv = {"kavro-tool"};
  o.set_env = {{"PATH", "/nonexistent:" + (dir / "bin").string()}};
  EXPECT_EQ(run_ok(o).stdout_text, "tool ran\n");

  // A relative PATH entry must not find the tool through the working folder.
  for (std::string path : {"bin", ":bin", "bin/:/nonexistent", ""}) {
    o.set_env = {{"PATH", path}};
    o.cwd = dir.path();
    Result<ProcessOutput> r = run_process(o);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "cannot start kavro-tool: No such file or directory (os error 2)");
  }

  ProcessOptions plain;
  plain.argv = {"sh", "-c", "echo $0"};
  EXPECT_EQ(run_ok(plain).stdout_text, "sh\n");
}

TEST(FindInSearchPath, TakesTheFirstAbsoluteFolderWithAnExecutableFile) {
  testing::TempDir dir;
  for (const char* folder : {"a", "b"}) {
    testing::write_file(dir / folder / "tool", "#!/bin/sh\n");
    fs::permissions(dir / folder / "tool", fs::perms::owner_all);
  }
  testing::write_file(dir / "plain" / "tool", "");  // not executable
  fs::create_directories(dir / "folder" / "tool");  // not a file
  const std::string a = (dir / "a").string();
  const std::string b = (dir / "b").string();
  const std::string plain = (dir / "plain").string();
  const std::string folder = (dir / "folder").string();

  const struct {
    std::string name;
    std::string search;
    std::string found_or_error;
  } kCases[] = {
      {"tool", a + ":" + b, (dir / "a" / "tool").string()},
      {"tool", folder + "::relative:" + b, (dir / "b" / "tool").string()},
      {"tool", plain + ":" + b, (dir / "b" / "tool").string()},
      {"tool", plain, "Permission denied (os error 13)"},
      {"tool", folder + ":", "No such file or directory (os error 2)"},
      {"tool", "", "No such file or directory (os error 2)"},
      {"", a, "No such file or directory (os error 2)"},
  };
  for (const auto& c : kCases) {
    Result<fs::path> found = find_in_search_path(c.name, c.search);
    EXPECT_EQ(found.ok() ? found->string() : found.error(), c.found_or_error) << c.search;
  }
}

TEST(RunProcess, FailuresToStartNameTheProgramAndTheCause) {
  testing::TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  testing::write_file(dir / "a-file", "");
  testing::write_file(dir / "no-shebang", "echo hi\n");
  fs::permissions(dir / "no-shebang", fs::perms::owner_all);
  const std::string gone = (dir / "gone").string();
  const std::string file = (dir / "a-file").string();

  const struct {
    std::vector<std::string> argv;
    std::optional<fs::path> cwd;
    std::string error;
    StatusCode code;
  } kCases[] = {
      {{"kavro-no-such-program"},
       {},
       "cannot start kavro-no-such-program: No such file or directory (os error 2)",
       StatusCode::kNotFound},
      {{"/nonexistent/program", "-x"},
       {},
       "cannot start /nonexistent/program: No such file or directory (os error 2)",
       StatusCode::kNotFound},
      {{(dir / "not-executable").string()},
       {},
       "cannot start " + (dir / "not-executable").string() + ": Permission denied (os error 13)",
       StatusCode::kPermissionDenied},
      {{dir.path().string()},
       {},
       "cannot start " + dir.path().string() + ": Permission denied (os error 13)",
       StatusCode::kPermissionDenied},
      {{(dir / "no-shebang").string()},
       {},
       "cannot start " + (dir / "no-shebang").string() + ": Exec format error (os error 8)",
       StatusCode::kInternal},
      {{"/bin/true"},
       fs::path(gone),
       "cannot start /bin/true: working folder " + gone +
           ": No such file or directory (os error 2)",
       StatusCode::kNotFound},
      {{"/bin/true"},
       fs::path(file),
       "cannot start /bin/true: working folder " + file + ": Not a directory (os error 20)",
       StatusCode::kInternal},
      {{}, {}, "cannot start a program: the argument list is empty", StatusCode::kInvalidArgument},
      {{"/bin/echo", std::string("a\0b", 3)},
       {},
       "cannot start /bin/echo: an argument contains a NUL byte",
       StatusCode::kInvalidArgument},
  };
  for (const auto& c : kCases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    Result<ProcessOutput> r = run_process(o);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.status().code(), c.code) << c.error;
  }
}

TEST(RunProcess, RejectsBadEnvironmentEntries) {
  for (const std::string& name : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    ProcessOptions o;
    o.argv = {"/bin/true"};
    o.set_env = {{name, "v"}};
    Result<ProcessOutput> r = run_process(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid environment variable name or value: " + name);
  }
}

TEST(RunProcess, TimeoutKillsTheChildAndSaysSo) {
  ProcessOptions o;
  o.argv = {"/bin/sleep", "600"};
  o.timeout = milliseconds(100);
  Result<ProcessOutput> r = run_process(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/bin/sleep timed out after 100 ms");
  EXPECT_EQ(r.status().code(), StatusCode::kDeadlineExceeded);

  o.argv = {"/bin/sh", "-c", "exit 4"};
  o.timeout = milliseconds(60000);
  EXPECT_EQ(run_ok(o).status.exit_code, 4);
}

// A runner that stops (the program quits) ends the wait for a child that
// hangs, whatever its time-out, and the child with it.
TEST(RunProcess, AStoppingRunnerEndsTheWaitAndTheChild) {
  testing::TempDir dir;
  std::atomic<bool> stopping{false};
  Result<ProcessOutput> answer = Error("not run");
  std::thread runner([&] {
    ThreadCancelScope scope(&stopping);
    ProcessOptions o = sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 600");
    o.timeout = milliseconds(600000);
    answer = run_process(o);
  });
  pid_t child = 0;
  for (int i = 0; i < 3000 && child == 0; ++i) {
    std::ifstream in(dir / "pid");
    if (!(in >> child)) child = 0;
    if (child == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(child, 0);
  stopping.store(true);
  runner.join();
  EXPECT_EQ(answer.status().code(), StatusCode::kCancelled);
  EXPECT_EQ(answer.error(), "/bin/sh was stopped: the program is ending");
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child)));  // killed and reaped
}

TEST(RunProcess, EndsWhenTheChildEndsEvenIfAGrandchildHoldsThePipe) {
  ProcessOutput out = run_ok(sh("sleep 600 & echo $!"));
  EXPECT_TRUE(out.status.success());
  pid_t grandchild = std::stoi(out.stdout_text);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);  // our own leftover sleep
}

TEST(RunProcess, ChildStartsWithDefaultSignalsAndNoExtraDescriptors) {
  // This process ignores SIGPIPE (as the logger makes it) and blocks SIGUSR1, and
  // holds a descriptor without close-on-exec; none of it may reach the child.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);

  ProcessOptions grep;
  grep.argv = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  std::string masks = run_ok(grep).stdout_text;
  ASSERT_EQ(masks.size(), 50u) << masks;
  EXPECT_EQ(masks.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // glibc's posix_spawn leaves its own two internal real-time signals (32, 33)
  // ignored until the program's libc starts; the 31 standard ones are default.
  uint64_t ignored = std::stoull(masks.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << masks;
  ProcessOptions ls;
  ls.argv = {"/bin/ls", "/proc/self/fd"};
  EXPECT_EQ(run_ok(ls).stdout_text, "0\n1\n2\n3\n");  // 3: ls's own listing

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(StderrTail, KeepsTheLastLinesWithinTheByteLimit) {
  const struct {
    std::string text;
    size_t max_lines;
    size_t max_bytes;
    std::string tail;
  } kCases[] = {
      {"", 10, 2000, ""},
      {" \n\n\t", 10, 2000, ""},
      {"one line\n", 10, 2000, "one line"},
      {"a\nb\nc\nd\n\n", 2, 2000, "c\nd"},
      {"a\nb\nc", 3, 2000, "a\nb\nc"},
      {"a\nb\nc", 5, 2000, "a\nb\nc"},
      {"\nx\n", 1, 2000, "x"},
      {"error: 0123456789\n", 10, 5, "56789"},
      {"caf\xc3\xa9 \xe4\xbc\x9a\xe8\xae\xae", 10, 5, "\xe8\xae\xae"},  // no split character
      {"warning\nfatal: disk full\n", 1, 2000, "fatal: disk full"},
      {"x", 0, 2000, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(stderr_tail(c.text, c.max_lines, c.max_bytes), c.tail) << c.text;
  }
  EXPECT_EQ(stderr_tail(std::string(5000, 'e')).size(), 2000u);
}

}  // namespace
}  // namespace kavro
