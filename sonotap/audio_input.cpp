// sonotap/audio_input.cpp
#include "sonotap/audio_input.h"

#include <chrono>

namespace kavro::sonotap {

double host_now_seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1e9;
}

double host_now_on_sample_grid() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const int64_t samples = ns * (kTargetSampleRate / 1000) / 1'000'000;
  return static_cast<double>(samples) / kTargetSampleRate;
}

}  // namespace kavro::sonotap
