// framework/main_queue.h
// The main loop's task queue: post() from any thread, tasks run one at a time
// on the main thread in posting order. The realisation supplies `wake`, called
// (from the posting thread) when the queue goes from empty to non-empty, so that
// its event loop comes round to drain(), and `wake_after`, called when a delayed
// task is posted, so that the loop comes round again once it falls due (a loop
// that sleeps in wait() needs none: wait() returns when the next one is due).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/task_runner.h"

namespace kavro::framework {

class MainQueue : public TaskRunner {
 public:
  MainQueue(std::function<void()> wake, std::function<void(std::chrono::milliseconds)> wake_after)
      : wake_(std::move(wake)), wake_after_(std::move(wake_after)) {}

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Runs the tasks that are queued now, the delayed ones that are due, and
  // those they post, until none is left. Main thread only. Returns how many ran.
  size_t drain();

  // Waits until a task is queued, a delayed one falls due, or `timeout`
  // passes. Main thread only.
  void wait(std::chrono::milliseconds timeout);

  // Wakes a wait() without a task.
  void interrupt();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Moves the delayed tasks that are due to the end of tasks_. Needs mu_.
  void promote_due_locked(SteadyTime now);

  std::function<void()> wake_;
  std::function<void(std::chrono::milliseconds)> wake_after_;
  std::mutex mu_;  // guards tasks_, delayed_, interrupted_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<SteadyTime, std::function<void()>> delayed_;  // by due time, then posting order
  bool interrupted_ = false;
};

}  // namespace kavro::framework
