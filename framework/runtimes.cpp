// framework/runtimes.cpp
// Boost.Asio behind the asynchronous runtime; the blocking pool is a plain
// growing thread pool.
#include "framework/runtimes.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_cancel.h"
#include "base/thread_name.h"

namespace kavro::framework {

namespace asio = boost::asio;

namespace {

// A timer on `executor` that runs `task` when it fires; the timer keeps itself
// alive until then. A stopped runtime cancels it and the task is dropped.
template <typename Executor>
void run_after(const Executor& executor, std::chrono::milliseconds delay,
               std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) task();
  });
}

}  // namespace

struct AsyncRuntime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::vector<std::thread> threads;
  bool stopped = false;
  // Bound to every thread: a blocking wait under way in a task (a child
  // program run to its end) ends once the runtime stops, rather than hold
  // up the program's end.
  std::atomic<bool> stopping{false};
};

AsyncRuntime::AsyncRuntime(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      name_this_thread("async-runtime");
      ThreadCancelScope scope(&impl->stopping);
      impl->io.run();
    });
  }
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::post(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void AsyncRuntime::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  run_after(impl_->io.get_executor(), delay, std::move(task));
}

void AsyncRuntime::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping.store(true);
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

// The pool's threads and its queue. A worker takes tasks until the pool
// stops, or until it has been idle for kIdleRetire while more than the core
// run; a retiring worker hands its own std::thread to `finished`, which the
// next post() or stop() joins. Delayed tasks wait on one timer thread, which
// posts each when it falls due. `mu` guards everything but `stopping`.
struct BlockingPool::Impl {
  explicit Impl(int core) : core(std::max(core, 1)) {}

  const int core;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> finished;
  int idle = 0;
  bool stopped = false;
  // Delayed tasks, by when they fall due, and their thread.
  std::condition_variable timer_wake;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed;
  std::thread timer;

  // Under `mu`: queues `task` and wakes or starts a worker for it. An idle
  // worker counts as taken once a waiting task is there for it (it may not
  // have woken yet), so a burst of posts starts the threads it needs.
  void enqueue(std::function<void()> task) {
    queue.push_back(std::move(task));
    if (static_cast<int>(queue.size()) <= idle) {
      work_ready.notify_one();
    } else if (static_cast<int>(workers.size()) < kMostThreads) {
      start_worker();
    }
  }

  // Under `mu`.
  void start_worker() {
    std::thread t([this] { work(); });
    const std::thread::id id = t.get_id();
    workers.emplace(id, std::move(t));
  }

  void work() {
    name_this_thread("blocking-pool");
    ThreadCancelScope scope(&stopping);
    std::unique_lock lock(mu);
    for (;;) {
      if (!queue.empty()) {
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the next wait
        lock.lock();
        continue;
      }
      if (stopped) return;
      ++idle;
      const bool woke =
          work_ready.wait_for(lock, kIdleRetire, [this] { return stopped || !queue.empty(); });
      --idle;
      if (!woke && static_cast<int>(workers.size()) > core) {
        auto self = workers.find(std::this_thread::get_id());
        finished.push_back(std::move(self->second));
        workers.erase(self);
        return;
      }
    }
  }

  void run_timer() {
    name_this_thread("blocking-timer");
    std::unique_lock lock(mu);
    while (!stopped) {
      if (delayed.empty()) {
        timer_wake.wait(lock);
        continue;
      }
      auto first = delayed.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        timer_wake.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> task = std::move(first->second);
      delayed.erase(first);
      enqueue(std::move(task));
    }
  }

  // Under `mu`: the threads that retired, to join once `mu` is released.
  std::vector<std::thread> take_finished() { return std::exchange(finished, {}); }
};

BlockingPool::BlockingPool(int threads) : impl_(std::make_unique<Impl>(threads)) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < impl_->core; ++i) impl_->start_worker();
  impl_->timer = std::thread([impl = impl_.get()] { impl->run_timer(); });
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> task) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->enqueue(std::move(task));
    retired = impl_->take_finished();
  }
  for (std::thread& t : retired) t.join();
}

void BlockingPool::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->delayed.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  impl_->timer_wake.notify_one();
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped_later;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping.store(true);
    dropped.swap(impl_->queue);
    dropped_later.swap(impl_->delayed);
    threads = impl_->take_finished();
    for (auto& [id, t] : impl_->workers) threads.push_back(std::move(t));
    impl_->workers.clear();
  }
  impl_->work_ready.notify_all();
  impl_->timer_wake.notify_all();
  impl_->timer.join();
  for (std::thread& t : threads) t.join();
  // The dropped tasks go only now: what they hold may answer a caller.
}

int BlockingPool::thread_count() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->workers.size());
}

}  // namespace kavro::framework
