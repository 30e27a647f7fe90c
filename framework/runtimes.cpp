// framework/runtimes.cpp
// Boost.Asio behind the two TaskRunners.
#include "framework/runtimes.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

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
  std::unique_ptr<asio::signal_set> signals;
  bool stopped = false;

  // Waits for the next signal, calls `cb` and waits again.
  void arm(std::shared_ptr<std::function<void(int)>> cb) {
    signals->async_wait([this, cb](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      (*cb)(signo);
      arm(cb);
    });
  }
};

AsyncRuntime::AsyncRuntime(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::post(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void AsyncRuntime::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  run_after(impl_->io.get_executor(), delay, std::move(task));
}

void AsyncRuntime::watch_exit_signals(std::function<void(int)> on_signal) {
  impl_->signals = std::make_unique<asio::signal_set>(impl_->io, SIGINT, SIGTERM);
  impl_->arm(std::make_shared<std::function<void(int)>>(std::move(on_signal)));
}

void AsyncRuntime::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->signals) {
    boost::system::error_code ignored;
    impl_->signals->cancel(ignored);
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->signals.reset();
}

struct BlockingPool::Impl {
  explicit Impl(int threads) : pool(static_cast<size_t>(threads)) {}
  asio::thread_pool pool;
  bool stopped = false;
};

BlockingPool::BlockingPool(int threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

void BlockingPool::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (delay <= std::chrono::milliseconds::zero()) return post(std::move(task));
  run_after(impl_->pool.get_executor(), delay, std::move(task));
}

void BlockingPool::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace kavro::framework
