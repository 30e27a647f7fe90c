// sonotap/core/echo_canceller.h
// What the dual-channel processor needs of an echo canceller: 480-sample mono
// frames at 48 kHz, the reference frame before the near frame of the same
// 10 ms. AecProcessor (aec_processor.h) is the real one; tests substitute
// their own. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>

namespace kavro::sonotap {

enum class Enhancement : int32_t { kOff = 0, kMild = 1, kAggressive = 2 };

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // True only for a 480-sample frame that the engine took.
  virtual bool process_reference(std::span<const float> samples) = 0;
  // Processes a 480-sample frame in place; on failure the samples are unchanged.
  virtual bool process_near(std::span<float> samples, int32_t delay_hint_ms) = 0;
  virtual bool set_enhancement(Enhancement level) = 0;
  // How many samples a processed near frame lags its input (the engine holds
  // that much back and gives it out with the next frame), at the level in force.
  virtual int latency_samples() const = 0;
  // Rebuilds the engine with the same level; a failed rebuild keeps the old one.
  virtual void reset() = 0;
};

}  // namespace kavro::sonotap
