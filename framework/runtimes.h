// framework/runtimes.h
// Where the program's work runs. There are three places, and every thread
// belongs to one of them:
//   - the main loop (framework/main_queue.h): short work that touches windows
//     and the program's state; it never waits on a disk, a child or a peer;
//   - the asynchronous runtime (AsyncRuntime below): an io_context served by a
//     small fixed pool, for waiting on I/O with the async clients (sockets,
//     timers); its tasks never block;
//   - job threads owned by a job registry, for long work (engine runs,
//     downloads, transcriptions, a capture child's readers): each thread is
//     owned by an object that cancels and joins it in its close().
// Between them sits the blocking pool (BlockingPool below) for blocking calls
// that end on their own: a file walk, a secret-store call, a network call
// with its own time limits. It grows a thread whenever every thread is busy,
// so slow calls of one kind never hold up short calls of another, and idle
// threads beyond its core retire. Its stop flag is bound to its threads
// (base/thread_cancel.h), so transfers in flight end within a short wait
// when the program stops.
//
// The asynchronous runtime binds its stop flag to its threads as well, for
// the few blocking waits its tasks make (a command that runs a child program
// to its end). Both runners are TaskRunners. post() may be called from any
// thread; stop() joins the threads and drops what has not started. Asio stays inside
// runtimes.cpp. Owned by the App for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/task_runner.h"

namespace kavro::framework {

class AsyncRuntime : public TaskRunner {
 public:
  explicit AsyncRuntime(int threads);
  ~AsyncRuntime() override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class BlockingPool : public TaskRunner {
 public:
  // The most threads the pool runs at once; far beyond what the program's
  // callers ever have in flight, a bound against a runaway caller only.
  static constexpr int kMostThreads = 256;
  // An idle thread beyond the core retires after this long.
  static constexpr std::chrono::seconds kIdleRetire{10};

  // `threads` stay for the pool's life; more start as work waits.
  explicit BlockingPool(int threads);
  ~BlockingPool() override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  // Sets the pool's stop flag (ending its threads' cancellable waits), drops
  // the waiting tasks and joins every thread.
  void stop();
  // Threads running now (busy or idle), for tests.
  int thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::framework
