// base/log.h
// The process-wide logger: records at error, warn and info become one line
//   "[2025-03-07][09:05:03][ERROR][kavro_desk] message\n"
// (local time, UTC when the offset is unknown) handed in one write call to each
// output, each output behind its own mutex. Debug and trace are dropped before
// formatting. Any thread may log. The installed logger lives until the process
// ends; before install_logger succeeds every record is dropped.
//
//   std::vector<std::unique_ptr<LogWriter>> outputs;
//   outputs.push_back(std::make_unique<BestEffortWriter>());
//   outputs.push_back(std::make_unique<DailyLogFile>(log_dir));
//   KAVRO_RETURN_IF_ERROR(install_logger(std::make_unique<Logger>(std::move(outputs), clock)));
//   log_info(kRootTarget, "Kavro 1.1.13 starting");
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_writes.h"
#include "base/clock.h"
#include "base/log_writer.h"
#include "base/status.h"
#include "base/time_format.h"

namespace kavro::logging {

// Most severe first; a record passes when its level is at or above the
// logger's (kInfo passes error, warn and info).
enum class LogLevel { kError = 1, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* level_name(LogLevel level);

// Target of code at the root of the desktop program; modules log with
// "kavro_desk::<module path>", e.g. "kavro_desk::live_translation".
inline constexpr char kRootTarget[] = "kavro_desk";

// One complete log line, line feed included. The message is taken unchanged
// (line breaks in it are not escaped).
std::string format_log_line(WallTime when, LogLevel level, std::string_view target,
                            std::string_view message);

// One record for the lines a child process writes (log_from_child).
struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

class Logger {
 public:
  // `clock` must outlive the logger (the installed one lives until the
  // process ends).
  Logger(std::vector<std::unique_ptr<LogWriter>> outputs, const Clock& clock,
         LogLevel level = LogLevel::kInfo);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(LogLevel level) const { return level <= level_; }
  // Formats the record once and hands the line to each output in one write
  // followed by a flush, locking one output at a time. Never fails.
  void log(LogLevel level, std::string_view target, std::string_view message);
  // The lines of `records` at the logger's level, for each output that names
  // a place another process can write to, an output's lines in one piece.
  // Takes none of the outputs' locks, which a thread stuck in a write holds.
  std::vector<PlacedBytes> placed_lines(std::span<const LogRecord> records) const;

 private:
  struct Output {
    std::mutex mu;  // guards the writer's writes (the pointer is fixed)
    std::unique_ptr<LogWriter> writer;
  };

  const Clock& clock_;
  const LogLevel level_;
  std::vector<std::unique_ptr<Output>> outputs_;  // fixed after construction
};

// Ignores SIGPIPE for the whole process, so a broken standard output or pipe
// turns into an EPIPE error instead of ending the process.
void ignore_sigpipe();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that a
// log file opened later can never become the process's standard output or
// error (which would write every line into it twice).
void keep_standard_descriptors_open();

// Makes `logger` the process's logger for the rest of its life, ignores
// SIGPIPE and keeps the standard descriptors open. Fails with "a logger is
// already installed" on a second call.
Status install_logger(std::unique_ptr<Logger> logger);

// Through the installed logger; dropped when none is installed.
void log(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) {
  log(LogLevel::kError, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log(LogLevel::kWarn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  log(LogLevel::kInfo, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
  log(LogLevel::kDebug, target, message);
}
inline void log_trace(std::string_view target, std::string_view message) {
  log(LogLevel::kTrace, target, message);
}

// The installed logger's placed_lines (none when no logger is installed),
// for a child process that also writes pieces of its own.
std::vector<PlacedBytes> placed_log_lines(std::span<const LogRecord> records);
// For the end of a process without its orderly close: the records go to the
// installed logger's outputs through a child process (base/child_writes.h),
// so the caller waits neither on the outputs' locks nor on their files (a
// log folder on a file system that hangs, a standard output nobody reads).
// Waits up to `limit` for the child.
ChildWrites log_from_child(std::span<const LogRecord> records, std::chrono::milliseconds limit);

// For failures while logging is being set up, and for the panic report:
// writes `message` and a line feed to standard error in one call under the
// stdio lock of stderr; a write error is ignored. Never goes through the logger.
void report_initialization_error(std::string_view message);

}  // namespace kavro::logging
