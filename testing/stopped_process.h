// testing/stopped_process.h
// Holds a process stopped (SIGSTOP) while it lives, and lets it go on
// (SIGCONT) at its end: an audio server that takes connections and answers
// nothing. still_stopped() tells whether it is stopped now: a SIGCONT from
// elsewhere lets it go on behind the holder's back. Test code only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>

#include "testing/process_table.h"

namespace kavro::testing {

class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedProcess() { ::kill(pid_, SIGCONT); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // True while the process is stopped ('T' in /proc/<pid>/stat).
  bool still_stopped() const {
    const std::optional<ProcessEntry> entry = process_entry(pid_);
    return entry && entry->state == 'T';
  }

 private:
  pid_t pid_;
};

}  // namespace kavro::testing
