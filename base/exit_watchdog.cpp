// base/exit_watchdog.cpp
#include "base/exit_watchdog.h"

#include <utility>

namespace kavro {

ExitWatchdog::ExitWatchdog(TaskRunner& timer, std::chrono::milliseconds bound,
                           std::function<void()> end_process)
    : timer_(timer), bound_(bound), end_process_(std::move(end_process)) {}

void ExitWatchdog::attach(Actions actions) {
  std::lock_guard lock(mu_);
  actions_ = std::move(actions);
  if (signalled_ && !orderly_began_ && !ending_ && actions_.ask_orderly_end) {
    actions_.ask_orderly_end();
  }
}

void ExitWatchdog::detach() {
  std::lock_guard lock(mu_);
  actions_ = Actions{};
}

void ExitWatchdog::on_signal() {
  std::lock_guard lock(mu_);
  if (orderly_began_ || ending_) return;
  if (!signalled_) {
    signalled_ = true;
    timer_.post_after(bound_, [this] { check(); });
  }
  if (actions_.ask_orderly_end) actions_.ask_orderly_end();
}

void ExitWatchdog::orderly_end_began() {
  std::lock_guard lock(mu_);
  orderly_began_ = true;
}

void ExitWatchdog::check() {
  std::lock_guard lock(mu_);
  if (orderly_began_ || ending_) return;
  ending_ = true;
  if (actions_.end_without_loop) actions_.end_without_loop();
  end_process_();
}

}  // namespace kavro
