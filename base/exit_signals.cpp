// base/exit_signals.cpp
// The handlers write one byte to a pipe that lives for the rest of the
// process (a handler may run at any moment, so its descriptor is never
// closed); the thread polls the pipe and runs the watchdog's timer.
#include "base/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/os_error.h"

namespace kavro {
namespace {

constexpr char kSignalled = 's';
constexpr char kWake = 'w';

std::atomic<int> g_pipe_write{-1};

void on_exit_signal(int) {
  const int saved = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) (void)!::write(fd, &kSignalled, 1);
  errno = saved;
}

}  // namespace

class ExitSignals::Impl final : public TaskRunner {
 public:
  Impl(int read_fd, std::chrono::milliseconds bound, std::function<void()> end_process)
      : read_fd_(read_fd), watchdog_(*this, bound, std::move(end_process)) {}

  void post(std::function<void()> task) override { post_after({}, std::move(task)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      due_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    wake();
  }

  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "exit-signals");
      run();
    });
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  ExitWatchdog& watchdog() { return watchdog_; }

 private:
  void wake() { (void)!::write(g_pipe_write.load(), &kWake, 1); }

  void run() {
    for (;;) {
      int timeout_ms = -1;
      std::deque<std::function<void()>> ready;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        while (!due_.empty() && due_.begin()->first <= now) {
          ready.push_back(std::move(due_.begin()->second));
          due_.erase(due_.begin());
        }
        if (!due_.empty()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - now);
          timeout_ms = static_cast<int>(left.count());
        }
      }
      for (auto& task : ready) task();
      if (!ready.empty()) continue;
      pollfd wait{read_fd_, POLLIN, 0};
      if (::poll(&wait, 1, timeout_ms) <= 0) continue;
      char bytes[64];
      const ssize_t got = ::read(read_fd_, bytes, sizeof(bytes));
      for (ssize_t i = 0; i < got; ++i) {
        if (bytes[i] == kSignalled) watchdog_.on_signal();
      }
    }
  }

  const int read_fd_;
  ExitWatchdog watchdog_;
  std::mutex mu_;  // guards due_, stopping_
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

Result<std::unique_ptr<ExitSignals>> ExitSignals::install(std::chrono::milliseconds bound,
                                                          std::function<void()> end_process) {
  if (g_pipe_write.load() >= 0) return FailedPrecondition("exit signals are already caught");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return os_error(errno);
  auto impl = std::make_unique<Impl>(fds[0], bound, std::move(end_process));
  g_pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &action, nullptr) != 0) return os_error(errno);
  }
  impl->start();
  return std::unique_ptr<ExitSignals>(new ExitSignals(std::move(impl)));
}

ExitSignals::ExitSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExitSignals::~ExitSignals() { stop(); }

ExitWatchdog& ExitSignals::watchdog() { return impl_->watchdog(); }

void ExitSignals::stop() { impl_->stop(); }

}  // namespace kavro
