// base/uncancellable_calls.cpp
#include "base/uncancellable_calls.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/thread_cancel.h"

namespace kavro {

// Shared by the facility and its threads: a thread let go by close() keeps
// it alive until its call has ended. `mu` guards everything but `closed`.
struct UncancellableCalls::Impl {
  struct Job {
    std::string what;
    std::function<Deliver()> run;
  };
  struct Worker {
    std::thread thread;
    std::optional<std::string> running;  // the call under way, if any
  };

  explicit Impl(int most) : most(std::max(most, 1)) {}

  const int most;
  std::atomic<bool> closed{false};  // read by waiting callers without `mu`
  mutable std::mutex mu;
  std::condition_variable work_ready;
  std::deque<Job> queue;
  std::map<std::thread::id, Worker> workers;
  int busy = 0;  // workers with a call under way
  std::vector<std::string> left_behind;

  // Under `mu`: wakes a free thread for the job just queued (one not yet
  // waiting takes it as it comes back to the queue), or starts one.
  void find_thread(const std::shared_ptr<Impl>& self) {
    const int free = static_cast<int>(workers.size()) - busy;
    if (static_cast<int>(queue.size()) <= free) {
      work_ready.notify_one();
    } else if (static_cast<int>(workers.size()) < most) {
      std::thread t([self] { self->work(); });
      const std::thread::id id = t.get_id();
      workers[id].thread = std::move(t);
    }
  }

  void work() {
    pthread_setname_np(pthread_self(), "kavro-call");
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return;
      if (queue.empty()) {
        work_ready.wait(lock, [this] { return closed || !queue.empty(); });
        continue;
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      workers.at(std::this_thread::get_id()).running = job.what;
      ++busy;
      lock.unlock();
      Deliver deliver = job.run();
      job = Job{};  // what the call holds goes here, on this thread
      lock.lock();
      // A thread close() let go has left `workers`: its answer is dropped.
      auto still = workers.find(std::this_thread::get_id());
      if (still == workers.end()) return;
      still->second.running.reset();
      --busy;
      // Free before the caller hears: its next call finds this thread.
      lock.unlock();
      deliver();
      deliver = nullptr;
      lock.lock();
    }
  }
};

UncancellableCalls::UncancellableCalls(int most_threads)
    : impl_(std::make_shared<Impl>(most_threads)) {}

UncancellableCalls::~UncancellableCalls() { close(); }

bool UncancellableCalls::post(const std::string& what, std::function<Deliver()> job) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return false;
  impl_->queue.push_back({what, std::move(job)});
  impl_->find_thread(impl_);
  return true;
}

Status UncancellableCalls::ending(const std::string& what) {
  return Cancelled("the program is ending: " + what + " had not answered");
}

Status UncancellableCalls::wait(const std::string& what,
                                const std::function<bool(std::chrono::milliseconds)>& ready) {
  for (;;) {
    if (impl_->closed || thread_cancel_requested()) return ending(what);
    if (ready(kCancelLook)) return Status::Ok();
  }
}

void UncancellableCalls::close() {
  std::vector<std::thread> idle;
  std::deque<Impl::Job> dropped;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    dropped.swap(impl_->queue);
    for (auto& [id, worker] : impl_->workers) {
      if (worker.running) {
        // The call may never return: its thread finishes it unwaited.
        impl_->left_behind.push_back(*worker.running);
        worker.thread.detach();
        --impl_->busy;
      } else {
        idle.push_back(std::move(worker.thread));
      }
    }
    impl_->workers.clear();
  }
  impl_->work_ready.notify_all();
  for (std::thread& t : idle) t.join();
  // The dropped jobs go only now, outside the lock: their promises break.
}

std::vector<std::string> UncancellableCalls::left_behind() const {
  std::lock_guard lock(impl_->mu);
  return impl_->left_behind;
}

int UncancellableCalls::threads() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->workers.size());
}

}  // namespace kavro
