// sonotap/core/serial_queue.h
// A serial work queue: one worker thread runs posted tasks one at a time, in
// the order they were posted. post() returns at once; sync() runs a task and
// waits for it (never call sync() from a task of the same queue).
// A queue made on a target queue has no thread of its own: its tasks run on
// the target's worker, still one at a time and in its own order, so several
// queues fed together wake one thread instead of one each.
// Thread-safe; the destructor runs the tasks already posted, then joins (a
// queue on a target waits for its tasks; the target must outlive it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavro::sonotap {

class SerialQueue {
 public:
  // `label` names the queue (and its thread, cut to 15 bytes) in diagnostics.
  // With a `target`, the queue's tasks run on the target's worker thread;
  // without one it has a worker of its own.
  explicit SerialQueue(std::string label, SerialQueue* target = nullptr);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Schedules `task` after everything posted before it.
  void post(std::function<void()> task);

  // Runs `task` after everything posted before it and waits until it is done.
  void sync(const std::function<void()>& task);

  // True when called from this queue's worker thread.
  bool is_current() const {
    return target_ ? target_->is_current() : std::this_thread::get_id() == worker_.get_id();
  }

 private:
  void run();

  const std::string label_;
  SerialQueue* const target_ = nullptr;  // set: runs on target_'s worker, has none itself
  std::mutex mu_;                        // guards tasks_, stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread worker_;
};

}  // namespace kavro::sonotap
