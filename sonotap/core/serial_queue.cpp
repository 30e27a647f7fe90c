// sonotap/core/serial_queue.cpp
#include "sonotap/core/serial_queue.h"

#include <pthread.h>

#include <cassert>

namespace kavro::sonotap {

SerialQueue::SerialQueue(std::string label, SerialQueue* target)
    : label_(std::move(label)), target_(target) {
  if (target_) return;
  worker_ = std::thread([this] { run(); });
  pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  if (target_) {
    if (!target_->is_current()) target_->sync([] {});
    return;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::post(std::function<void()> task) {
  if (target_) {
    target_->post(std::move(task));
    return;
  }
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  assert(!is_current() && "sync() called from its own queue");
  if (target_) {
    target_->sync(task);
    return;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  post([&] {
    task();
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything posted has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace kavro::sonotap
