// testing/stopped_process.h
// Holds a process stopped (SIGSTOP) while it lives, and lets it go on
// (SIGCONT) at its end: an audio server that takes connections and answers
// nothing. Test code only.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace kavro::testing {

class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedProcess() { ::kill(pid_, SIGCONT); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

 private:
  pid_t pid_;
};

}  // namespace kavro::testing
