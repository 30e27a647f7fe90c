// sonotap/repeating_timer.cpp
#include "sonotap/repeating_timer.h"

#include <pthread.h>

namespace kavro::sonotap {

RepeatingTimer::RepeatingTimer(std::string label, std::chrono::milliseconds period,
                               std::function<void()> handler) {
  thread_ = std::thread([this, period, handler = std::move(handler)] {
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      deadline += period;
      {
        std::unique_lock lock(mu_);
        if (wake_.wait_until(lock, deadline, [&] { return cancelled_; })) return;
      }
      handler();
    }
  });
  pthread_setname_np(thread_.native_handle(), label.substr(0, 15).c_str());
}

void RepeatingTimer::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace kavro::sonotap
