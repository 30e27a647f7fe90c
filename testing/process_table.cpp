// testing/process_table.cpp
#include "testing/process_table.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/atomic_file.h"

namespace kavro::testing {
namespace {

// What `path` holds, or "" when it cannot be read: a process's file opens
// but fails its read (ESRCH) once the process is reaped.
std::string proc_entry_text(const std::filesystem::path& path) {
  Result<std::optional<std::string>> read = read_whole_file(path);
  return read.ok() && *read ? std::move(**read) : std::string();
}

// The process whose /proc folder is `folder`, or nothing once it is gone.
std::optional<ProcessEntry> entry_in(const std::filesystem::path& folder) {
  const std::string stat = proc_entry_text(folder / "stat");
  // The name may hold blanks and parentheses: it ends at the last ')'.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcessEntry entry;
  entry.comm = stat.substr(open + 1, close - open - 1);
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &entry.state, &ppid) != 2) {
    return std::nullopt;
  }
  entry.ppid = static_cast<pid_t>(ppid);
  entry.cmdline = proc_entry_text(folder / "cmdline");
  if (!entry.cmdline.empty() && entry.cmdline.back() == '\0') entry.cmdline.pop_back();
  std::replace(entry.cmdline.begin(), entry.cmdline.end(), '\0', ' ');
  return entry;
}

}  // namespace

std::string read_proc_file(pid_t pid, const char* name) {
  return proc_entry_text(std::filesystem::path("/proc") / std::to_string(pid) / name);
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
  return entry_in(std::filesystem::path("/proc") / std::to_string(pid));
}

std::map<pid_t, ProcessEntry> process_table(const std::filesystem::path& proc_path) {
  std::map<pid_t, ProcessEntry> table;
  DIR* proc = ::opendir(proc_path.c_str());
  if (proc == nullptr) return table;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (std::optional<ProcessEntry> entry = entry_in(proc_path / e->d_name)) {
      table[static_cast<pid_t>(pid)] = std::move(*entry);
    }
  }
  ::closedir(proc);
  return table;
}

std::map<pid_t, ProcessEntry> descendants(pid_t root) {
  const std::map<pid_t, ProcessEntry> table = process_table();
  std::map<pid_t, ProcessEntry> out;
  std::set<pid_t> parents = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, entry] : table) {
      if (parents.count(entry.ppid) > 0 && parents.insert(pid).second) {
        if (entry.state != 'Z') out[pid] = entry;
        grew = true;
      }
    }
  }
  return out;
}

}  // namespace kavro::testing
