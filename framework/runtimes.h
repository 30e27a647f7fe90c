// framework/runtimes.h
// The asynchronous runtime (an io_context served by a small thread pool) and
// the blocking pool (a plain thread pool), each a TaskRunner. Asio stays inside
// runtimes.cpp. post() may be called from any thread; stop() joins the threads
// and drops what has not started. Owned by the App for the life of the process.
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
  // Calls `on_signal` on the runtime for SIGINT and SIGTERM.
  void watch_exit_signals(std::function<void(int)> on_signal);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class BlockingPool : public TaskRunner {
 public:
  explicit BlockingPool(int threads);
  ~BlockingPool() override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::framework
