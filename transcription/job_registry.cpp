// transcription/job_registry.cpp
#include "transcription/job_registry.h"

#include "base/thread_name.h"

namespace kavro::transcription {

// The one ChildRegistry that children() hands out for tracking every job's engine children.
JobRegistry::JobRegistry() : children_(std::make_shared<stt::ChildRegistry>()) {}

JobRegistry::~JobRegistry() { shutdown(); }

// Runs with mu_ held. It only joins threads whose job has already set done, so a join waits for
// nothing more than that thread's exit. Erasing from the list leaves the other elements, and the
// slot pointers their threads hold, valid.
void JobRegistry::reap_finished_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Finished jobs are reaped only here. The thread sets done under mu_ after job() returns.
Status JobRegistry::start(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return Cancelled(stt::kProgramEnding);
  reap_finished_locked();
  jobs_.emplace_back();
  Job* slot = &jobs_.back();
  slot->thread = start_named_thread("transcribe-job", [this, slot, job = std::move(job)] {
    job();
    std::lock_guard<std::mutex> done_lock(mu_);
    slot->done = true;
  });
  return Status::Ok();
}

size_t JobRegistry::running_jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Job& j : jobs_) n += j.done ? 0 : 1;
  return n;
}

// Children are stopped before the joins so that jobs waiting on an engine child can return. The
// threads are joined outside mu_ because each one locks it to set done.
void JobRegistry::shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  children_->stop_all(grace);
  std::list<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs.splice(jobs.end(), jobs_);
  }
  for (Job& j : jobs) {
    if (j.thread.joinable()) j.thread.join();
  }
}

}  // namespace kavro::transcription
