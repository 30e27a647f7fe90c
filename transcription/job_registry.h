// transcription/job_registry.h
// The running transcription jobs: each job gets a thread of its own (a job
// may run for an hour, so the shared blocking pool stays free for media and
// storage work), and every engine child is tracked in one ChildRegistry.
// shutdown(), called once when the program ends, stops the children (SIGTERM,
// SIGKILL after the grace time) and joins the job threads; the jobs then
// write nothing, leaving their records to the next start's recovery.
// Thread-safe; owned by the composition root.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/status.h"
#include "transcription/engines/child_registry.h"

namespace kavro::transcription {

class JobRegistry {
 public:
  JobRegistry();
  ~JobRegistry();  // shutdown() when not yet called
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Runs `job` on a new thread; refused with kProgramEnding after shutdown.
  Status start(std::function<void()> job);
  const std::shared_ptr<stt::ChildRegistry>& children() const { return children_; }
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(3));
  size_t running_jobs() const;

 private:
  struct Job {
    std::thread thread;
    bool done = false;
  };
  void reap_finished_locked();

  std::shared_ptr<stt::ChildRegistry> children_;
  mutable std::mutex mu_;  // guards jobs_ and shut_down_
  std::list<Job> jobs_;
  bool shut_down_ = false;
};

}  // namespace kavro::transcription
