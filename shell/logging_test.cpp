// shell/logging_test.cpp
// The log line, the logger's level and outputs, and the two writers over real
// files, descriptors and pipes, with time from a FakeClock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "shell/best_effort_writer.h"
#include "shell/daily_log_file.h"
#include "shell/logging_test_support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::logging {
namespace {

const SystemClock kRealClock;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;
using test_support::ChildEnd;
using test_support::file_names;
using test_support::lines_of;
using test_support::run_in_child;
using test_support::ScopedTimeZone;

// Eight hours ahead of UTC, with no tz database needed.
constexpr char kUtcPlus8[] = "XYZ-8";

WallTime utc(int year, unsigned month, unsigned day, std::chrono::seconds time_of_day) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + time_of_day;
}

UniqueFd open_for_append(const fs::path& path) {
  return UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

// Records every call a logger makes on an output.
class RecordingWriter final : public LogWriter {
 public:
  std::size_t write(std::string_view bytes) override {
    calls.push_back("write:" + std::string(bytes));
    return bytes.size();
  }
  void flush() override { calls.push_back("flush"); }
  std::vector<std::string> calls;
};

TEST(FormatLogLineTest, LocalDateAndTimeLevelTargetAndUnchangedMessage) {
  ScopedTimeZone tz(kUtcPlus8);
  const WallTime t = utc(2025, 3, 7, 1h + 5min + 3s) + 999ms;  // 09:05:03.999 local
  struct Case {
    LogLevel level;
    const char* target;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::kError, "kavro_desk", "Failed to setup system tray: no tray",
       "[2025-03-07][09:05:03][ERROR][kavro_desk] Failed to setup system tray: no tray\n"},
      {LogLevel::kWarn, "kavro_desk::feishu::ws", "reconnecting",
       "[2025-03-07][09:05:03][WARN][kavro_desk::feishu::ws] reconnecting\n"},
      {LogLevel::kInfo, "kavro_desk::live_translation", "two\nlines\r\n",
       "[2025-03-07][09:05:03][INFO][kavro_desk::live_translation] two\nlines\r\n\n"},
      {LogLevel::kDebug, "kavro_desk", "", "[2025-03-07][09:05:03][DEBUG][kavro_desk] \n"},
      {LogLevel::kTrace, "kavro_desk", "[x]", "[2025-03-07][09:05:03][TRACE][kavro_desk] [x]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(t, c.level, c.target, c.message), c.line);
  }
}

TEST(FormatLogLineTest, UsesTheLocalDateNotTheUtcDate) {
  ScopedTimeZone tz(kUtcPlus8);
  // 20:00 UTC on 6 March is 04:00 on 7 March eight hours east.
  EXPECT_EQ(format_log_line(utc(2025, 3, 6, 20h), LogLevel::kInfo, "kavro_desk", "m"),
            "[2025-03-07][04:00:00][INFO][kavro_desk] m\n");
}

TEST(LoggerTest, HandsEachLineToEachOutputInOneWriteThenFlushes) {
  ScopedTimeZone tz("UTC0");
  FakeClock clock(utc(2025, 3, 7, 9h + 5min + 3s));
  auto first = std::make_unique<RecordingWriter>();
  auto second = std::make_unique<RecordingWriter>();
  RecordingWriter* first_seen = first.get();
  RecordingWriter* second_seen = second.get();
  std::vector<std::unique_ptr<LogWriter>> outputs;
  outputs.push_back(std::move(first));
  outputs.push_back(std::move(second));
  Logger logger(std::move(outputs), clock);

  logger.log(LogLevel::kError, "kavro_desk", "e");
  logger.log(LogLevel::kWarn, "kavro_desk", "w");
  logger.log(LogLevel::kInfo, "kavro_desk", "i");
  logger.log(LogLevel::kDebug, "kavro_desk", "d");
  logger.log(LogLevel::kTrace, "kavro_desk", "t");

  const std::vector<std::string> expected = {
      "write:[2025-03-07][09:05:03][ERROR][kavro_desk] e\n", "flush",
      "write:[2025-03-07][09:05:03][WARN][kavro_desk] w\n",  "flush",
      "write:[2025-03-07][09:05:03][INFO][kavro_desk] i\n",  "flush",
  };
  EXPECT_EQ(first_seen->calls, expected);
  EXPECT_EQ(second_seen->calls, expected);
}

TEST(LoggerTest, DebugAndTraceNeverReachStandardOutputOrTheDailyFile) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 12h));
  UniqueFd out = open_for_append(dir / "stdout");
  std::vector<std::unique_ptr<LogWriter>> outputs;
  outputs.push_back(std::make_unique<BestEffortWriter>(out.get()));
  outputs.push_back(std::make_unique<DailyLogFile>(dir / "logs", clock));
  fs::create_directory(dir / "logs");
  Logger logger(std::move(outputs), clock);

  logger.log(LogLevel::kDebug, "kavro_desk", "debug record");
  logger.log(LogLevel::kInfo, "kavro_desk", "info record");
  logger.log(LogLevel::kTrace, "kavro_desk", "trace record");

  const std::string expected = "[2025-03-07][12:00:00][INFO][kavro_desk] info record\n";
  EXPECT_EQ(read_file(dir / "stdout"), expected);
  EXPECT_EQ(read_file(dir / "logs" / "kavro-2025-03-07.log"), expected);
}

TEST(LoggerTest, ConcurrentRecordsStayWholeLinesInEachThreadsOrder) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 12h));
  UniqueFd out = open_for_append(dir / "stdout");
  std::vector<std::unique_ptr<LogWriter>> outputs;
  outputs.push_back(std::make_unique<BestEffortWriter>(out.get()));
  outputs.push_back(std::make_unique<DailyLogFile>(dir.path(), clock));
  Logger logger(std::move(outputs), clock);
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) {
        std::string message(100, static_cast<char>('a' + t));
        message += ' ';
        message += std::to_string(i);
        logger.log(LogLevel::kInfo, "kavro_desk::t" + std::to_string(t), message);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const fs::path& output : {dir / "stdout", dir / "kavro-2025-03-07.log"}) {
    SCOPED_TRACE(output.string());
    std::vector<int> next(kThreads, 0);
    const std::vector<std::string> lines = lines_of(read_file(output));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    for (const std::string& line : lines) {
      const std::string prefix = "[2025-03-07][12:00:00][INFO][kavro_desk::t";
      ASSERT_TRUE(line.starts_with(prefix)) << line;
      const int t = line[prefix.size()] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(line, prefix + std::to_string(t) + "] " + std::string(100, 'a' + t) + " " +
                          std::to_string(next[t]++));
    }
  }
}

// An output whose write never ends until released, as a write to a log
// folder on a frozen file system: the thread in it holds the output's lock.
class StuckWriter final : public LogWriter {
 public:
  explicit StuckWriter(fs::path place) : place_(std::move(place)) {}
  std::size_t write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return bytes.size();
  }
  void flush() override {}
  std::optional<OutputPlace> place_for_another_process() const override {
    return OutputPlace{-1, place_};
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const fs::path place_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The last lines of a process that ends without its orderly close go where
// each output writes (standard output's descriptor, today's daily file), past
// an output whose writer is stuck and holds its lock; an output with no such
// place gets nothing, and records below the level are dropped.
TEST(LoggerTest, LinesForAChildGoWhereEachOutputWritesWithoutWaitingOnTheOutputs) {
  ScopedTimeZone tz(kUtcPlus8);
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 1h + 5min + 3s));  // 09:05:03 local on 7 March
  UniqueFd out = open_for_append(dir / "stdout");
  auto stuck = std::make_unique<StuckWriter>(dir / "stuck.log");
  StuckWriter* stuck_seen = stuck.get();
  auto recording = std::make_unique<RecordingWriter>();
  RecordingWriter* recording_seen = recording.get();
  std::vector<std::unique_ptr<LogWriter>> outputs;
  outputs.push_back(std::move(stuck));
  outputs.push_back(std::make_unique<BestEffortWriter>(out.get()));
  outputs.push_back(std::make_unique<DailyLogFile>(dir.path(), clock));
  outputs.push_back(std::move(recording));
  Logger logger(std::move(outputs), clock);
  std::thread writer([&] { logger.log(LogLevel::kInfo, "kavro_desk", "stuck record"); });
  stuck_seen->wait_entered();

  const std::vector<LogRecord> records = {
      {LogLevel::kInfo, "kavro_desk", "Asked the capture program to end (SIGTERM)"},
      {LogLevel::kDebug, "kavro_desk", "dropped"},
      {LogLevel::kWarn, "kavro_desk", "the program ends"}};
  const std::vector<PlacedBytes> placed = logger.placed_lines(records);
  EXPECT_EQ(write_from_child(placed, 60s), ChildWrites::kDone);

  const std::string expected =
      "[2025-03-07][09:05:03][INFO][kavro_desk] Asked the capture program to end (SIGTERM)\n"
      "[2025-03-07][09:05:03][WARN][kavro_desk] the program ends\n";
  EXPECT_EQ(placed.size(), 3u);
  EXPECT_EQ(read_file(dir / "stuck.log"), expected);
  EXPECT_EQ(read_file(dir / "stdout"), expected);
  EXPECT_EQ(read_file(dir / "kavro-2025-03-07.log"), expected);
  stuck_seen->release();
  writer.join();
  EXPECT_EQ(recording_seen->calls,
            (std::vector<std::string>{
                "write:[2025-03-07][09:05:03][INFO][kavro_desk] stuck record\n", "flush"}));
}

TEST(DailyLogFileTest, OpensNothingBeforeTheFirstWrite) {
  TempDir dir;
  { DailyLogFile file(dir.path(), kRealClock); }
  EXPECT_TRUE(file_names(dir.path()).empty());
}

TEST(DailyLogFileTest, FirstRecordAfterLocalMidnightGoesToANewDayFile) {
  ScopedTimeZone tz(kUtcPlus8);
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 15h + 59min + 59s));  // 23:59:59 local on 7 March
  auto file = std::make_unique<DailyLogFile>(dir.path(), clock);
  DailyLogFile* daily = file.get();
  std::vector<std::unique_ptr<LogWriter>> outputs;
  outputs.push_back(std::move(file));
  Logger logger(std::move(outputs), clock);

  logger.log(LogLevel::kInfo, "kavro_desk", "last of the day");
  EXPECT_TRUE(test_support::process_has_open(dir / "kavro-2025-03-07.log"));
  clock.advance(1s);
  logger.log(LogLevel::kInfo, "kavro_desk", "first of the next day");
  logger.log(LogLevel::kWarn, "kavro_desk", "second of the next day");

  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"kavro-2025-03-07.log", "kavro-2025-03-08.log"}));
  EXPECT_EQ(read_file(dir / "kavro-2025-03-07.log"),
            "[2025-03-07][23:59:59][INFO][kavro_desk] last of the day\n");
  EXPECT_EQ(read_file(dir / "kavro-2025-03-08.log"),
            "[2025-03-08][00:00:00][INFO][kavro_desk] first of the next day\n"
            "[2025-03-08][00:00:00][WARN][kavro_desk] second of the next day\n");
  // The previous day's file is closed at the first write of the new day.
  EXPECT_FALSE(test_support::process_has_open(dir / "kavro-2025-03-07.log"));
  EXPECT_TRUE(test_support::process_has_open(dir / "kavro-2025-03-08.log"));
  EXPECT_EQ(daily->dir(), dir.path());
}

TEST(DailyLogFileTest, VanishedFileIsRecreatedOnlyAtTheSixtySecondCheck) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 10h));
  DailyLogFile file(dir.path(), clock);
  const fs::path today = dir / "kavro-2025-03-07.log";

  file.write("one\n");  // opens the file; the check clock starts now
  fs::remove(today);
  clock.advance(59s);
  file.write("two\n");  // still the deleted file: lost
  EXPECT_FALSE(fs::exists(today));
  clock.advance(1s);
  file.write("three\n");  // 60 s after the open: the check finds it gone
  EXPECT_EQ(read_file(today), "three\n");

  // The check clock restarts at every check, not only at an open.
  clock.advance(60s);
  file.write("four\n");  // checked: still there
  fs::rename(today, dir / "moved-away.log");
  clock.advance(59s);
  file.write("five\n");  // goes to the moved file
  clock.advance(1s);
  file.write("six\n");  // checked: gone, re-created under the daily name

  EXPECT_EQ(read_file(dir / "moved-away.log"), "three\nfour\nfive\n");
  EXPECT_EQ(read_file(today), "six\n");
}

TEST(DailyLogFileTest, AppendsToAnExistingFileAndCreatesNewOnesWithMode0666UnderTheMask) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 23h + 59min + 59s));
  write_file(dir / "kavro-2025-03-07.log", "from an earlier run\n");
  DailyLogFile file(dir.path(), clock);

  file.write("appended\n");
  clock.advance(1s);
  file.write("new day\n");

  EXPECT_EQ(read_file(dir / "kavro-2025-03-07.log"), "from an earlier run\nappended\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "kavro-2025-03-08.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~test_support::current_umask());
}

TEST(DailyLogFileTest, MissingFolderCostsOneOpenPerWriteAndIsNeverCreated) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 8h));
  const fs::path logs = dir / "logs";
  UniqueFd out = open_for_append(dir / "stdout");
  std::vector<std::unique_ptr<LogWriter>> outputs;
  outputs.push_back(std::make_unique<BestEffortWriter>(out.get()));
  outputs.push_back(std::make_unique<DailyLogFile>(logs, clock));
  Logger logger(std::move(outputs), clock);

  logger.log(LogLevel::kInfo, "kavro_desk", "a");
  logger.log(LogLevel::kError, "kavro_desk", "b");
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_EQ(read_file(dir / "stdout"),
            "[2025-03-07][08:00:00][INFO][kavro_desk] a\n"
            "[2025-03-07][08:00:00][ERROR][kavro_desk] b\n");

  // Once someone creates the folder, the very next write opens the file.
  fs::create_directory(logs);
  logger.log(LogLevel::kInfo, "kavro_desk", "c");
  EXPECT_EQ(read_file(logs / "kavro-2025-03-07.log"),
            "[2025-03-07][08:00:00][INFO][kavro_desk] c\n");
}

TEST(LogWriterTest, SeveralBuffersWriteOnlyTheFirstNonEmptyOne) {
  ScopedTimeZone tz("UTC0");
  TempDir dir;
  FakeClock clock(utc(2025, 3, 7, 8h));
  UniqueFd out = open_for_append(dir / "stdout");
  BestEffortWriter stdout_writer(out.get());
  DailyLogFile daily(dir.path(), clock);
  for (LogWriter* writer :
       {static_cast<LogWriter*>(&stdout_writer), static_cast<LogWriter*>(&daily)}) {
    const std::string_view some[] = {"", "abc", "def"};
    const std::string_view none[] = {"", ""};
    EXPECT_EQ(writer->write_vectored(some), 3u);
    EXPECT_EQ(writer->write_vectored(none), 0u);
    writer->write_all("");
    writer->write_all("gh");
    EXPECT_FALSE(writer->is_write_vectored());
  }
  EXPECT_EQ(read_file(dir / "stdout"), "abcgh");
  EXPECT_EQ(read_file(dir / "kavro-2025-03-07.log"), "abcgh");
}

// Standard output replaced inside the child; each case makes fd 1 unusable.
struct BrokenStdout {
  const char* name;
  void (*break_it)();
};

void make_broken_pipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(120);
  close(fds[0]);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
}
void make_full_device() {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) _exit(121);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}
void make_closed() { close(STDOUT_FILENO); }

TEST(LoggerTest, BrokenStandardOutputLosesItsBytesButTheDailyFileGetsEveryLine) {
  const BrokenStdout cases[] = {
      {"broken pipe", make_broken_pipe},
      {"/dev/full", make_full_device},
      {"closed descriptor", make_closed},
  };
  for (const BrokenStdout& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildEnd end = run_in_child(
        [&] {
          c.break_it();
          std::vector<std::unique_ptr<LogWriter>> outputs;
          outputs.push_back(std::make_unique<BestEffortWriter>());
          outputs.push_back(std::make_unique<DailyLogFile>(dir.path(), kRealClock));
          if (!install_logger(std::make_unique<Logger>(std::move(outputs), kRealClock)).ok())
            _exit(122);
          for (int i = 1; i <= 3; ++i) log_info(kRootTarget, "line " + std::to_string(i));
        },
        dir / "stdout", dir / "stderr");

    EXPECT_TRUE(end.exited) << "killed by signal " << end.signal;
    EXPECT_EQ(end.exit_code, 0);
    std::vector<std::string> logs;
    for (const std::string& name : file_names(dir.path())) {
      if (name.rfind("kavro-", 0) == 0) logs.push_back(name);
    }
    ASSERT_EQ(logs.size(), 1u);
    std::vector<std::string> lines = lines_of(read_file(dir / logs[0]));
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(lines[i].ends_with("][INFO][kavro_desk] line " + std::to_string(i + 1)))
          << lines[i];
    }
    EXPECT_EQ(read_file(dir / "stderr"), "");
  }
}

TEST(LoggerTest, WithoutTheInstalledLoggerABrokenPipeWouldEndTheProcess) {
  // The control for the test above: the ignored SIGPIPE is what keeps it alive.
  TempDir dir;
  ChildEnd end = run_in_child(
      [] {
        // From the default disposition: code that ran earlier in this test
        // process (GLib's D-Bus) may have ignored SIGPIPE.
        ::signal(SIGPIPE, SIG_DFL);
        make_broken_pipe();
        BestEffortWriter(STDOUT_FILENO).write("line\n");
      },
      dir / "stdout", dir / "stderr");
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGPIPE);
}

TEST(LoggerTest, RecordsBeforeInstallAreDroppedAndASecondInstallFails) {
  TempDir dir;
  ChildEnd end = run_in_child(
      [] {
        log_error(kRootTarget, "before install");
        auto make = [] {
          std::vector<std::unique_ptr<LogWriter>> outputs;
          outputs.push_back(std::make_unique<BestEffortWriter>());
          return std::make_unique<Logger>(std::move(outputs), kRealClock);
        };
        if (!install_logger(make()).ok()) _exit(122);
        Status again = install_logger(make());
        log_info(kRootTarget, again.ok() ? "installed twice" : again.message());
      },
      dir / "stdout", dir / "stderr");
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
  std::vector<std::string> lines = lines_of(read_file(dir / "stdout"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("][INFO][kavro_desk] a logger is already installed")) << lines[0];
}

TEST(ReportInitializationErrorTest, WritesTheMessageAndALineFeedToStandardError) {
  TempDir dir;
  ChildEnd end =
      run_in_child([] { report_initialization_error("Failed to resolve log dir: unknown path"); },
                   dir / "stdout", dir / "stderr");
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(read_file(dir / "stderr"), "Failed to resolve log dir: unknown path\n");
  EXPECT_EQ(read_file(dir / "stdout"), "");
}

}  // namespace
}  // namespace kavro::logging
