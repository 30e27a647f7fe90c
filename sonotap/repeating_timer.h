// sonotap/repeating_timer.h
// A timer on its own thread (the "queue" named by its label): fires first one
// period after start, then every period, on deadlines counted from the start
// on the monotonic clock, so it does not drift. cancel() stops it and waits
// for a running handler; it must not be called from the handler.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavro::sonotap {

class RepeatingTimer {
 public:
  RepeatingTimer(std::string label, std::chrono::milliseconds period,
                 std::function<void()> handler);
  ~RepeatingTimer() { cancel(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void cancel();

 private:
  std::mutex mu_;  // guards cancelled_
  std::condition_variable wake_;
  bool cancelled_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kavro::sonotap
