// shell/panic_hook_test.cpp
// Panics and uncaught exceptions on worker threads, each in a forked child
// (the hook is process-wide and the child aborts): exactly one panic line in
// today's daily file and the same line on standard error.
#include "shell/panic_hook.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/daily_log_file.h"
#include "shell/logging_test_support.h"
#include "testing/temp_dir.h"

namespace kavro::logging {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using test_support::ChildEnd;
using test_support::file_names;
using test_support::run_in_child;
using test_support::ScopedTimeZone;

// The hook's line without its time stamp, which the test cannot know.
const std::regex kPanicLine(
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[panic\]\[ERROR\] panic at (.*)\n)");

// clang-format off
constexpr unsigned kCheckLine = __LINE__ + 3;  // the check below, at column 5
void fail_a_check_on_a_worker_thread() {
  std::thread worker([] {
    KAVRO_CHECK(1 + 1 == 3, "index out of range");
  });
  // The worker's check calls std::abort, which ends the whole process from that thread, so this
  // join only waits and never returns.
  worker.join();
}
// clang-format on

void throw_text_on_a_worker_thread() {
  // An exception leaving a thread's function calls std::terminate, which reaches on_terminate once
  // the hook is installed; the message is what() of the exception, here "kaput".
  std::thread worker([] { throw std::runtime_error("kaput"); });
  worker.join();
}

// An int is not derived from std::exception, so on_terminate keeps kNonStringPanicPayload as the
// message.
void throw_number_on_a_worker_thread() {
  std::thread worker([] { throw 42; });
  worker.join();
}

// after_panic_at is compared with the regex's single capture group, everything after "panic at "
// up to the line feed.
struct PanicCase {
  const char* name;
  void (*raise)();
  std::string after_panic_at;  // location and message
};

std::vector<PanicCase> panic_cases() {
  return {
      {"failed check", fail_a_check_on_a_worker_thread,
       std::string(__FILE__) + ":" + std::to_string(kCheckLine) + ":5: index out of range"},
      {"uncaught exception", throw_text_on_a_worker_thread, "<unknown>:0:0: kaput"},
      {"uncaught non-exception", throw_number_on_a_worker_thread,
       "<unknown>:0:0: non-string panic payload"},
  };
}

// Each case gets a fresh folder and its own forked child, because the hook is process-wide and
// every case ends the child with SIGABRT.
TEST(PanicHookTest, WorkerThreadPanicAppendsOneLineToTodaysFileAndToStandardError) {
  for (const PanicCase& c : panic_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path logs = dir / "logs";
    fs::create_directory(logs);
    ChildEnd end = run_in_child(
        [&] {
          install_panic_hook(logs);
          c.raise();
        },
        dir / "stdout", dir / "stderr");

    EXPECT_EQ(end.signal, SIGABRT);
    const std::vector<std::string> files = file_names(logs);
    // A single file proves the report opened today's daily file and created nothing else.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(kavro-\d{4}-\d{2}-\d{2}\.log)")));
    const std::string in_file = read_file(logs / files[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(in_file, m, kPanicLine)) << in_file;
    EXPECT_EQ(m[1], c.after_panic_at);
    // report writes the same line to the file and to report_initialization_error, so standard
    // error matches the file byte for byte.
    EXPECT_EQ(read_file(dir / "stderr"), in_file);  // the same line, nothing else
    EXPECT_EQ(read_file(dir / "stdout"), "");
  }
}

TEST(PanicHookTest, PanicLandsAtTheEndOfAnExistingDailyFile) {
  TempDir dir;
  ChildEnd end = run_in_child(
      [&] {
        install_panic_hook(dir.path());
        // Written just before the panic, on the same date as the panic line
        // unless midnight falls between the two.
        DailyLogFile(dir.path(), SystemClock()).write("an earlier line\n");
        fail_a_check_on_a_worker_thread();
      },
      dir / "stdout", dir / "stderr");
  EXPECT_EQ(end.signal, SIGABRT);
  std::string all;
  // Reading every kavro- file in name order still finds both lines if midnight splits them over
  // two days.
  for (const std::string& name : file_names(dir.path())) {
    if (name.starts_with("kavro-")) all += read_file(dir / name);
  }
  ASSERT_TRUE(all.starts_with("an earlier line\n")) << all;
  // "an earlier line\n" is 15 characters plus the line feed, so substr(16) starts exactly at the
  // panic line.
  EXPECT_TRUE(std::regex_match(all.substr(16), kPanicLine)) << all;
}

TEST(PanicHookTest, WithoutAFolderOnlyStandardErrorGetsTheLine) {
  TempDir dir;
  ChildEnd end = run_in_child(
      [] {
        install_panic_hook(std::nullopt);
        throw_text_on_a_worker_thread();
      },
      dir / "stdout", dir / "stderr");
  EXPECT_EQ(end.signal, SIGABRT);
  // With no folder, DailyLogFile is never created, so only the child's two redirected outputs are
  // in the folder.
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"stderr", "stdout"}));
  std::smatch m;
  const std::string err = read_file(dir / "stderr");
  ASSERT_TRUE(std::regex_match(err, m, kPanicLine)) << err;
  EXPECT_EQ(m[1], "<unknown>:0:0: kaput");
}

TEST(PanicHookTest, BeforeTheHookAFailedCheckStillReportsAndAborts) {
  TempDir dir;
  ChildEnd end =
      run_in_child([] { fail_a_check_on_a_worker_thread(); }, dir / "stdout", dir / "stderr");
  EXPECT_EQ(end.signal, SIGABRT);
  // With g_hook still null, report sends the bare "panic at" text, without the time stamp and
  // tags.
  EXPECT_EQ(read_file(dir / "stderr"), "panic at " + std::string(__FILE__) + ":" +
                                           std::to_string(kCheckLine) + ":5: index out of range\n");
}

TEST(FormatPanicLineTest, DateAndTimeShareOneBracketPair) {
  // In POSIX TZ notation "XYZ-8" is eight hours east of UTC, so 01:05:03 UTC formats as 09:05:03
  // local.
  ScopedTimeZone tz("XYZ-8");
  const auto t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(1) +
                 std::chrono::minutes(5) + std::chrono::seconds(3);
  EXPECT_EQ(format_panic_line(t, "shell/x.cpp:12:5", "boom"),
            "[2025-03-07 09:05:03][panic][ERROR] panic at shell/x.cpp:12:5: boom");
}

}  // namespace
}  // namespace kavro::logging
