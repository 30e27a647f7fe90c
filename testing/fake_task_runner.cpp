// testing/fake_task_runner.cpp
#include "testing/fake_task_runner.h"

namespace kavro::testing {

// Owns its clock: clock_ is set from own_clock_, which the header declares first, so it is already
// built when clock_ is initialised.
FakeTaskRunner::FakeTaskRunner()
    : own_clock_(std::make_unique<FakeClock>()), clock_(own_clock_.get()) {}

FakeTaskRunner::FakeTaskRunner(FakeClock& clock) : clock_(&clock) {}

void FakeTaskRunner::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

void FakeTaskRunner::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // A zero or negative delay skips the timetable, so the task is ready at once without any
  // advance().
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  std::lock_guard lock(mu_);
  // The multimap keeps tasks with the same due time in posting order, so they also run in that
  // order.
  delayed_.emplace(clock_->steady_now() + delay, std::move(task));
}

void FakeTaskRunner::promote_due_locked() {
  // upper_bound takes every task due at or before now. Example: post_after(5 s) at t=0, then the
  // clock reaches t=5 s, and the task is promoted.
  auto end = delayed_.upper_bound(clock_->steady_now());
  // Due tasks join behind the tasks already ready, so a task posted directly before the due time
  // runs first.
  for (auto it = delayed_.begin(); it != end; ++it) tasks_.push_back(std::move(it->second));
  delayed_.erase(delayed_.begin(), end);
}

size_t FakeTaskRunner::pending() const {
  std::lock_guard lock(mu_);
  auto end = delayed_.upper_bound(clock_->steady_now());
  // Counts due tasks that are not yet promoted without moving them, because this method is const.
  return tasks_.size() + static_cast<size_t>(std::distance(delayed_.begin(), end));
}

size_t FakeTaskRunner::delayed() const {
  std::lock_guard lock(mu_);
  return delayed_.size() - static_cast<size_t>(std::distance(
                               delayed_.begin(), delayed_.upper_bound(clock_->steady_now())));
}

bool FakeTaskRunner::run_at(size_t index) {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    promote_due_locked();
    if (index >= tasks_.size()) return false;
    task = std::move(tasks_[index]);
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // Runs outside the lock, so the task may post or run other tasks on this runner without
  // deadlocking.
  task();
  return true;
}

size_t FakeTaskRunner::run_all() {
  size_t count = 0;
  while (run_next()) ++count;
  return count;
}

size_t FakeTaskRunner::advance(std::chrono::milliseconds d) {
  const SteadyTime target = clock_->steady_now() + d;
  size_t count = run_all();
  for (;;) {
    SteadyTime next;
    {
      std::lock_guard lock(mu_);
      // Stops once no delayed task falls due within the target. Tasks posted by tasks run in this
      // loop are seen on the next pass.
      if (delayed_.empty() || delayed_.begin()->first > target) break;
      next = delayed_.begin()->first;
    }
    const SteadyTime now = clock_->steady_now();
    if (next > now) {
      clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
    }
    count += run_all();
  }
  const SteadyTime now = clock_->steady_now();
  if (target > now) {
    clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(target - now));
  }
  // Catches tasks due exactly at the target, or posted by the last run_all.
  return count + run_all();
}

}  // namespace kavro::testing
