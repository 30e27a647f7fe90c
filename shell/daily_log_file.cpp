// shell/daily_log_file.cpp
#include "shell/daily_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/time_format.h"

namespace kavro::logging {
namespace {

// How long write goes without checking that the day's file still exists.
constexpr auto kExistenceCheckInterval = std::chrono::seconds(60);

}  // namespace

std::string daily_log_file_name(const std::string& date) { return "kavro-" + date + ".log"; }

DailyLogFile::DailyLogFile(std::filesystem::path dir, const Clock& clock)
    : dir_(std::move(dir)), clock_(clock) {}

void DailyLogFile::reopen(const std::string& today, std::chrono::steady_clock::time_point now) {
  // The check time is set even when the open fails. A failed open also clears current_date_, so
  // the next write tries to reopen anyway.
  last_check_ = now;
  const std::string path = (dir_ / daily_log_file_name(today)).string();
  // O_APPEND puts each write at the end of the file even if another process appends to it. Mode
  // 0666 is still reduced by the process umask.
  int fd = retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); });
  file_.reset(fd);  // the previous day's file is closed
  if (!file_.valid()) {
    // With no date kept, the next write counts as a new day and tries again.
    current_date_.reset();
    return;
  }
  current_date_ = today;
}

std::optional<OutputPlace> DailyLogFile::place_for_another_process() const {
  // fd -1 hands over no open descriptor, only the path of today's file.
  return OutputPlace{-1, dir_ / daily_log_file_name(format_local(clock_.wall_now(), "%Y-%m-%d"))};
}

std::size_t DailyLogFile::write(std::string_view bytes) {
  // The local date is computed on every write, so the first write after local midnight opens the
  // next day's file.
  const std::string today = format_local(clock_.wall_now(), "%Y-%m-%d");
  bool must_reopen = !current_date_ || *current_date_ != today;
  if (!must_reopen && last_check_) {
    const auto now = clock_.steady_now();
    // Example: with the last check at 0 s, a write at 59 s skips the stat and a write at 60 s runs
    // it.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_) >=
        kExistenceCheckInterval) {
      last_check_ = now;
      struct stat st;
      const std::string path = (dir_ / daily_log_file_name(today)).string();
      // A failed stat, for any reason, counts as the file being gone.
      must_reopen = ::stat(path.c_str(), &st) != 0;
    }
  }
  if (must_reopen) reopen(today, clock_.steady_now());

  if (file_.valid()) write_fd_ignoring_errors(file_.get(), bytes);
  // The full length is reported even when no file is open or the write failed, so callers never
  // see a failure.
  return bytes.size();
}

}  // namespace kavro::logging
