// sonotap/core/capture_clock.cpp
#include "sonotap/core/capture_clock.h"

#include <cmath>

namespace kavro::sonotap {

ActiveClock::ActiveClock(const Clock& clock) : clock_(clock), started_(clock.steady_now()) {}

uint64_t ActiveClock::elapsed_ms() const {
  std::lock_guard lock(mu_);
  const auto end = paused_at_.value_or(clock_.steady_now());
  const auto active = end - started_ - paused_total_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(active).count();
  return ns > 0 ? static_cast<uint64_t>(ns) / 1000000 : 0;
}

void ActiveClock::pause() {
  std::lock_guard lock(mu_);
  if (!paused_at_) paused_at_ = clock_.steady_now();
}

void ActiveClock::resume() {
  std::lock_guard lock(mu_);
  if (!paused_at_) return;
  paused_total_ +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steady_now() - *paused_at_);
  paused_at_.reset();
}

bool ActiveClock::paused() const {
  std::lock_guard lock(mu_);
  return paused_at_.has_value();
}

void LevelState::record(int source, std::span<const float> samples) {
  if (source < 0 || source > 1) return;
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  std::lock_guard lock(mu_);
  peaks_[source] = std::max(peaks_[source], peak);
}

std::pair<float, float> LevelState::take() {
  std::lock_guard lock(mu_);
  std::pair<float, float> result{peaks_[0], peaks_[1]};
  peaks_[0] = peaks_[1] = 0;
  return result;
}

}  // namespace kavro::sonotap
