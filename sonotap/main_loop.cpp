// sonotap/main_loop.cpp
#include "sonotap/main_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace kavro::sonotap {
namespace {

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&set, s);
  return set;
}

Status watch(int epoll, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return os_error(errno);
  return Status::Ok();
}

timespec to_timespec(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1000000};
}

}  // namespace

void block_control_signals() {
  const sigset_t set = control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void unblock_control_signals() {
  const sigset_t set = control_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Result<std::unique_ptr<MainLoop>> MainLoop::create() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return os_error(errno);
  const sigset_t set = control_signals();
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return os_error(errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return os_error(errno);
  KAVRO_RETURN_IF_ERROR(watch(epoll.get(), signals.get()));
  KAVRO_RETURN_IF_ERROR(watch(epoll.get(), wake.get()));
  return std::unique_ptr<MainLoop>(
      new MainLoop(std::move(epoll), std::move(signals), std::move(wake)));
}

MainLoop::~MainLoop() = default;

void MainLoop::on_signal(int signal, std::function<void()> handler) {
  signal_handlers_[signal] = std::move(handler);
}

Result<MainLoop::TimerId> MainLoop::add_timer(std::chrono::milliseconds first,
                                              std::chrono::milliseconds period,
                                              std::function<void()> handler) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return os_error(errno);
  itimerspec spec{};
  spec.it_value = to_timespec(first);
  spec.it_interval = to_timespec(period);
  if (::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0) return os_error(errno);
  KAVRO_RETURN_IF_ERROR(watch(epoll_.get(), fd.get()));
  const TimerId id = fd.get();
  timers_[id] = Timer{std::move(fd), std::move(handler)};
  return id;
}

void MainLoop::cancel_timer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  timers_.erase(it);
}

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(mu_);
    if (!quit_code_) quit_code_ = code;
  }
  const uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void MainLoop::handle_signals() {
  signalfd_siginfo info;
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    auto it = signal_handlers_.find(static_cast<int>(info.ssi_signo));
    if (it != signal_handlers_.end()) it->second();
  }
}

void MainLoop::handle_posted() {
  uint64_t count;
  (void)::read(wake_.get(), &count, sizeof count);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty() || quit_code_) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

int MainLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (quit_code_) return *quit_code_;
    }
    epoll_event events[8];
    const int n = ::epoll_wait(epoll_.get(), events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == signals_.get()) {
        handle_signals();
      } else if (fd == wake_.get()) {
        handle_posted();
      } else if (auto it = timers_.find(fd); it != timers_.end()) {
        uint64_t expirations;
        if (::read(fd, &expirations, sizeof expirations) > 0) {
          auto handler = it->second.handler;  // the handler may cancel its timer
          handler();
        }
      }
      std::lock_guard lock(mu_);
      if (quit_code_) return *quit_code_;
    }
  }
}

}  // namespace kavro::sonotap
