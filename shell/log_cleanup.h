// shell/log_cleanup.h
// Deletes the program's old log files at start-up: every regular file (links
// judged by their target) whose lower-cased name starts with "kavro" and ends
// with ".log" and whose modification time is strictly more than 30 days before
// now. Silent: listing, metadata and deletion errors skip the entry. Runs on
// the calling thread; touches only the given folder.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/clock.h"

namespace kavro::logging {

// 30 days.
inline constexpr std::chrono::seconds kLogRetention{2'592'000};

void delete_old_logs(const std::filesystem::path& dir, const Clock& clock);

}  // namespace kavro::logging
