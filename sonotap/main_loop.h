// sonotap/main_loop.h
// The main thread's event loop: signals read from a signalfd, repeating
// timers on timerfds, and tasks posted from any thread (through an eventfd),
// all handled one at a time on the thread that calls run(). The signals must
// be blocked in every thread before any thread starts (block_control_signals);
// an ignored signal would never reach the signalfd.
//
//   block_control_signals();                       // first thing in main()
//   auto loop = MainLoop::create();
//   (*loop)->on_signal(SIGTERM, [&] { ... });
//   int code = (*loop)->run();                     // until quit(code)
// Threading: post() and quit() from any thread; everything else on the loop's
// thread (or before run()).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro::sonotap {

// Blocks SIGUSR1, SIGUSR2, SIGTERM and SIGINT in the calling thread (and so in
// every thread it starts later), and ignores SIGPIPE and SIGXFSZ so that a
// closed pipe or a file-size limit becomes a failed write.
void block_control_signals();
// Gives the four control signals their default effect again (the modes that
// run no main loop end on them, as any program would). Call it before any
// thread starts.
void unblock_control_signals();

class MainLoop {
 public:
  using TimerId = int;

  // Makes the loop with a signalfd for the four control signals.
  static Result<std::unique_ptr<MainLoop>> create();
  ~MainLoop();

  void on_signal(int signal, std::function<void()> handler);
  // A timer that fires first after `first`, then every `period` (monotonic).
  Result<TimerId> add_timer(std::chrono::milliseconds first, std::chrono::milliseconds period,
                            std::function<void()> handler);
  void cancel_timer(TimerId id);

  // Runs `task` on the loop's thread after everything posted before it.
  void post(std::function<void()> task);
  // Ends run() with `code` once the current handler returns.
  void quit(int code);
  // Handles events until quit(); returns the code.
  int run();

 private:
  MainLoop(UniqueFd epoll, UniqueFd signals, UniqueFd wake)
      : epoll_(std::move(epoll)), signals_(std::move(signals)), wake_(std::move(wake)) {}
  void handle_signals();
  void handle_posted();

  const UniqueFd epoll_;
  const UniqueFd signals_;
  const UniqueFd wake_;
  std::map<int, std::function<void()>> signal_handlers_;  // loop thread
  struct Timer {
    UniqueFd fd;
    std::function<void()> handler;
  };
  std::map<TimerId, Timer> timers_;  // loop thread; keyed by the timerfd
  std::mutex mu_;                    // guards posted_, quit_code_
  std::deque<std::function<void()>> posted_;
  std::optional<int> quit_code_;
};

}  // namespace kavro::sonotap
