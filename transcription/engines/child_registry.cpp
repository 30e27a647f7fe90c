// transcription/engines/child_registry.cpp
#include "transcription/engines/child_registry.h"

#include <signal.h>

namespace kavro::stt {

// The stopping_ check and the insert share one lock, so a child either enters the map before
// stop_all sets the flag, and then gets its SIGTERM, or is killed right here; none can slip in
// between the two.
Result<uint64_t> ChildRegistry::add(ProcessHandle handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    (void)handle.kill();
    return Cancelled(kProgramEnding);
  }
  // Ids start at 1 and only count up, so an id is never handed out twice and a late remove of an
  // old id erases nothing else.
  const uint64_t id = next_id_++;
  children_.emplace(id, std::move(handle));
  return id;
}

void ChildRegistry::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  children_.erase(id);
  // Wakes stop_all's wait_for, which re-checks whether the map is now empty.
  changed_.notify_all();
}

bool ChildRegistry::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

size_t ChildRegistry::running_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return children_.size();
}

void ChildRegistry::stop_all(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  for (auto& [id, handle] : children_) (void)handle.signal(SIGTERM);
  // Owners unregister their child once it is reaped.
  changed_.wait_for(lock, grace, [this] { return children_.empty(); });
  for (auto& [id, handle] : children_) (void)handle.kill();
}

Result<ProcessOutput> run_tracked(ChildRegistry* registry, const ProcessOptions& options) {
  if (registry == nullptr) return run_process(options);
  // Checked before spawning so no child is started needlessly; add repeats the check under the
  // lock for a stop that begins after this point.
  if (registry->stopping()) return Cancelled(kProgramEnding);
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options));
  KAVRO_ASSIGN_OR_RETURN(uint64_t id, registry->add(child.handle()));
  // Blocks until the child ends; remove runs whatever the result, including a failure.
  Result<ProcessOutput> out = child.finish(std::nullopt);
  registry->remove(id);
  return out;
}

}  // namespace kavro::stt
