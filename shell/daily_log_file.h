// shell/daily_log_file.h
// The logger's file writer: appends to "kavro-YYYY-MM-DD.log" (local date) in
// a log folder, switching files at local midnight and re-creating the day's
// file at most 60 s (steady clock) after it vanished. Never creates the folder
// and never reports a failure. One thread at a time (the logger's lock); owns
// its open file, which it closes when destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log_writer.h"
#include "base/unique_fd.h"

namespace kavro::logging {

// "kavro-2025-03-07.log" for the date text "2025-03-07".
std::string daily_log_file_name(const std::string& date);

class DailyLogFile final : public LogWriter {
 public:
  // Opens nothing until the first write. `clock` must outlive the writer.
  DailyLogFile(std::filesystem::path dir, const Clock& clock);
  ~DailyLogFile() override = default;
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Picks today's file (reopening on a new date, or when the 60 s existence
  // check finds it gone), appends the whole buffer, ignores every error.
  // Always answers bytes.size().
  std::size_t write(std::string_view bytes) override;
  // Every write goes straight to the file; nothing to do.
  void flush() override {}
  // Today's file (local date), whether or not it is open or exists yet.
  std::optional<OutputPlace> place_for_another_process() const override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void reopen(const std::string& today, std::chrono::steady_clock::time_point now);

  const std::filesystem::path dir_;
  std::optional<std::string> current_date_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
  UniqueFd file_;  // invalid while no file is open
  const Clock& clock_;
};

}  // namespace kavro::logging
