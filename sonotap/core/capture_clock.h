// sonotap/core/capture_clock.h
// The capture run's two small shared objects. ActiveClock gives the active
// capture time in ms (monotonic time since it was made, minus time paused).
// LevelState keeps the peak level of each source (0 microphone, 1 system
// audio) since the last take(). Each has its own lock around all of its
// fields; neither holds it while taking the other's. The clock reads the
// injected Clock's monotonic time, which the caller keeps alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/clock.h"

namespace kavro::sonotap {

class ActiveClock {
 public:
  explicit ActiveClock(const Clock& clock);

  // Active milliseconds; stands still while paused.
  uint64_t elapsed_ms() const;
  // Starts a pause unless one is running.
  void pause();
  // Ends the running pause, if any.
  void resume();
  bool paused() const;

 private:
  const Clock& clock_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;                                           // guards the two below
  std::optional<std::chrono::steady_clock::time_point> paused_at_;  // guarded by mu_
  std::chrono::nanoseconds paused_total_{0};                        // guarded by mu_
};

class LevelState {
 public:
  // Raises the source's peak (source 0 or 1) to the buffer's largest |sample|.
  void record(int source, std::span<const float> samples);
  // Returns (microphone peak, system peak) and sets both to 0.
  std::pair<float, float> take();

 private:
  std::mutex mu_;            // guards peaks_
  float peaks_[2] = {0, 0};  // guarded by mu_
};

}  // namespace kavro::sonotap
