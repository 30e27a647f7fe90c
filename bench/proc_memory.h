// bench/proc_memory.h
// This process's memory figures as Linux reports them, for the benchmarks
// that measure peak resident size. Benchmark code only; any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kavro::bench {

// "VmHWM" or "VmRSS" of the process `pid` ("self": this one) in KiB; -1 when
// not found (also once the process has exited).
inline long proc_status_kib_of(const std::string& pid, const char* key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// "VmHWM" or "VmRSS" of this process in KiB; -1 when not found.
inline long proc_status_kib(const char* key) { return proc_status_kib_of("self", key); }

// Resets the peak resident size to the current one (Linux 4.0 and later).
inline void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace kavro::bench
