// framework/main_queue.cpp
#include "framework/main_queue.h"

#include <algorithm>

namespace kavro::framework {

void MainQueue::post(std::function<void()> task) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  if (was_empty && wake_) wake_();
}

void MainQueue::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  {
    std::lock_guard lock(mu_);
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  cv_.notify_one();
  if (wake_after_) wake_after_(delay);
}

void MainQueue::promote_due_locked(SteadyTime now) {
  auto end = delayed_.upper_bound(now);
  for (auto it = delayed_.begin(); it != end; ++it) tasks_.push_back(std::move(it->second));
  delayed_.erase(delayed_.begin(), end);
}

size_t MainQueue::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      promote_due_locked(std::chrono::steady_clock::now());
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (task) task();
    ++ran;
  }
}

void MainQueue::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const SteadyTime limit = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!tasks_.empty() || interrupted_ || now >= limit) break;
    if (!delayed_.empty() && delayed_.begin()->first <= now) break;
    // Sleep until the limit or the earliest delayed task, whichever is first;
    // a post or a new delayed task notifies and the bounds are read again.
    SteadyTime until = limit;
    if (!delayed_.empty()) until = std::min(until, delayed_.begin()->first);
    cv_.wait_until(lock, until);
  }
  interrupted_ = false;
}

void MainQueue::interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_one();
}

}  // namespace kavro::framework
