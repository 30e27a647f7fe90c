// framework/main_queue.h
// The main loop's task queue: post() from any thread, tasks run one at a time
// on the main thread in posting order. The realisation supplies `wake`, called
// (from the posting thread) when the queue goes from empty to non-empty, so that
// its event loop comes round to drain().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "framework/task_runner.h"

namespace kavro::framework {

class MainQueue : public TaskRunner {
 public:
  explicit MainQueue(std::function<void()> wake = nullptr) : wake_(std::move(wake)) {}

  void post(std::function<void()> task) override;

  // Runs the tasks that are queued now, and those they post, until the queue
  // is empty. Main thread only. Returns how many ran.
  size_t drain();

  // Waits until a task is queued or `timeout` passes. Main thread only.
  void wait(std::chrono::milliseconds timeout);

  // Wakes a wait() without a task.
  void interrupt();

 private:
  std::function<void()> wake_;
  std::mutex mu_;  // guards tasks_, interrupted_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool interrupted_ = false;
};

}  // namespace kavro::framework
