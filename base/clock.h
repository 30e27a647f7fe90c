// base/clock.h
// Time comes through a Clock so that back-off, rollover and pacing can be tested
// without sleeping. SystemClock reads the real clocks (the program's start-up
// makes one and hands it on); tests use testing/fake_clock.h. Implementations must be safe to call
// from any thread.
#pragma once

#include <chrono>

namespace kavro {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for stamps and dates).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Monotonic time (for intervals).
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace kavro
