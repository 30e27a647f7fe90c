// framework/main_queue.cpp
#include "framework/main_queue.h"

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

size_t MainQueue::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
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
  cv_.wait_for(lock, timeout, [&] { return !tasks_.empty() || interrupted_; });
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
