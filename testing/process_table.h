// testing/process_table.h
// Other processes as /proc shows them, for tests that look for the programs
// a program started. Any process may end at any moment, also between opening
// one of its files and reading it (the read then fails with ESRCH, which a
// C++ stream throws from): a process that is gone is skipped, never an
// error. Linux only; test code only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kavro::testing {

// The file /proc/<pid>/<name>, or "" once the process is gone.
std::string read_proc_file(pid_t pid, const char* name);

struct ProcessEntry {
  pid_t ppid = 0;
  char state = 0;       // as in /proc/<pid>/stat: 'R', 'S', 'Z' (a zombie) ...
  std::string comm;     // the program's short name
  std::string cmdline;  // its arguments joined by blanks
};

// One process, or nothing once it is gone.
std::optional<ProcessEntry> process_entry(pid_t pid);

// Every process there is, zombies included, by pid; `proc` is where the
// system shows them.
std::map<pid_t, ProcessEntry> process_table(const std::filesystem::path& proc = "/proc");

// Every living process below `root` (its children, theirs, ...), zombies left out.
std::map<pid_t, ProcessEntry> descendants(pid_t root);

}  // namespace kavro::testing
