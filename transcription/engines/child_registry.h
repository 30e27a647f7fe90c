// transcription/engines/child_registry.h
// The engines' running children, so that none outlives the program: every
// child an adapter starts is registered while it runs; stop_all (at program
// end) refuses new children, sends SIGTERM to the running ones, waits the
// grace time and kills what is left. Thread-safe: jobs on their own threads
// register and unregister while the program's end stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/child_process.h"
#include "base/process.h"
#include "base/status.h"

namespace kavro::stt {

// Shown when a child would start while the program is ending.
inline constexpr char kProgramEnding[] = "程序正在退出，转写已停止";

class ChildRegistry {
 public:
  // Registers a running child; fails with kProgramEnding (and kills the child)
  // once stop_all has begun.
  Result<uint64_t> add(ProcessHandle handle);
  void remove(uint64_t id);
  bool stopping() const;
  // Refuses new children, SIGTERM to every running one, waits up to `grace`
  // for them to be reaped by their owners, then SIGKILL to the rest.
  void stop_all(std::chrono::milliseconds grace);
  size_t running_count() const;

 private:
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, ProcessHandle> children_;
};

// Runs a child to its end like run_process, registered in `registry` while it
// runs (plain run_process when `registry` is null). No time limit.
Result<ProcessOutput> run_tracked(ChildRegistry* registry, const ProcessOptions& options);

}  // namespace kavro::stt
