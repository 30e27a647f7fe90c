// base/log.cpp
#include "base/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/os_error.h"

namespace kavro::logging {
namespace {

// Set once by install_logger and never freed: records may arrive from any
// thread until the process ends.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "TRACE";
}

std::string format_log_line(WallTime when, LogLevel level, std::string_view target,
                            std::string_view message) {
  std::string line = format_local(when, "[%Y-%m-%d][%H:%M:%S]");
  line.reserve(line.size() + target.size() + message.size() + 12);
  line += '[';
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

Logger::Logger(std::vector<std::unique_ptr<LogWriter>> outputs, const Clock& clock, LogLevel level)
    : clock_(clock), level_(level) {
  for (auto& writer : outputs) {
    auto output = std::make_unique<Output>();
    output->writer = std::move(writer);
    outputs_.push_back(std::move(output));
  }
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line = format_log_line(clock_.wall_now(), level, target, message);
  for (auto& output : outputs_) {
    std::lock_guard lock(output->mu);
    output->writer->write(line);
    output->writer->flush();
  }
}

std::vector<PlacedBytes> Logger::placed_lines(std::span<const LogRecord> records) const {
  std::string lines;
  for (const LogRecord& r : records) {
    if (enabled(r.level)) lines += format_log_line(clock_.wall_now(), r.level, r.target, r.message);
  }
  std::vector<PlacedBytes> placed;
  if (lines.empty()) return placed;
  for (const auto& output : outputs_) {
    if (std::optional<OutputPlace> place = output->writer->place_for_another_process()) {
      placed.push_back({*std::move(place), lines});
    }
  }
  return placed;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void keep_standard_descriptors_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`, since the lower ones are open now.
    int null_fd = retry_on_eintr([] { return ::open("/dev/null", O_RDWR); });
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
}

Status install_logger(std::unique_ptr<Logger> logger) {
  ignore_sigpipe();
  keep_standard_descriptors_open();
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return Error("a logger is already installed");
  }
  logger.release();  // lives until the process ends
  return Status::Ok();
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->log(level, target, message);
}

std::vector<PlacedBytes> placed_log_lines(std::span<const LogRecord> records) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return {};
  return logger->placed_lines(records);
}

ChildWrites log_from_child(std::span<const LogRecord> records, std::chrono::milliseconds limit) {
  return write_from_child(placed_log_lines(records), limit);
}

void report_initialization_error(std::string_view message) {
  std::string line(message);
  line += '\n';
  // The stdio lock of stderr keeps other stderr output of the process from
  // landing inside the line; the line itself goes out in one write call.
  flockfile(stderr);
  fflush_unlocked(stderr);
  write_fd_ignoring_errors(STDERR_FILENO, line);
  funlockfile(stderr);
}

}  // namespace kavro::logging
