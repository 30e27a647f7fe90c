// shell/log_reading.h
// Reading the program's own log for the problem-report dialog: the list of
// log files (newest first), the tail of the log within a byte budget, and
// showing the log folder in the file manager. Nothing here writes to a log
// file. Log files are the entries of the log folder whose name, lower-cased,
// starts with "kavro" and ends with ".log".
//
//   KAVRO_ASSIGN_OR_RETURN(OrderedJson tail, diagnostics_read_logs(paths, std::nullopt));
//   // {"dir": ".../logs", "files": 3, "tail": "...", "truncated": true}
//
// Threading: blocking file work; any thread, no lock (the logger may append
// while a file is read: the read takes what the file holds at that moment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "store/storage_reveal.h"

namespace kavro::shell {

inline constexpr uint64_t kDefaultLogTailBytes = 16384;
inline constexpr uint64_t kMaxLogTailBytes = 65536;

// Whether an entry name is a log file's (invalid UTF-8 read as U+FFFD).
bool is_log_file_name(std::string_view name);

// The log files in `dir`, newest modification first; entries with equal
// times come in the reverse of the listing's order. Empty when the folder
// cannot be listed.
std::vector<std::filesystem::path> diagnostics_log_files(const std::filesystem::path& dir);

// `diagnostics_read_logs`: {"dir", "files", "tail", "truncated"}. The budget
// is 16,384 bytes, or `max_bytes` up to 65,536. The newest files are read
// first until the budget is spent; a file that cannot be read or is not valid
// UTF-8 is skipped at no cost. The tail starts at a character boundary and
// holds the files' ends oldest first. Fails with "resolve log dir: <error>".
Result<OrderedJson> diagnostics_read_logs(const AppPaths& paths, std::optional<uint64_t> max_bytes);

// `open_logs_folder`: creates the log folder ("create log dir: <error>") and
// shows it in the file manager (the revealer's error text on failure).
Status open_logs_folder(const AppPaths& paths, storage::FolderRevealer& revealer);

}  // namespace kavro::shell
