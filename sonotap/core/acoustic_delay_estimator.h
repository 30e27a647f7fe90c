// sonotap/core/acoustic_delay_estimator.h
// AcousticDelayEstimator measures how late the microphone hears the system
// audio. It is fed paired 16 kHz blocks (reference = system audio, near = raw
// microphone) and, once per 16000 reference samples, cross-correlates the last
// second of first-differenced near audio against the reference at every even
// lag from 0 to 2558 samples; the best lag is accepted only when its peak
// stands out (best > 2.5 × mean and best > 0.2).
// A value type, used by one thread at a time (the processor's queue).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro::sonotap {

class AcousticDelayEstimator {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kWindowSamples = 16000;
  static constexpr int kMaxLagSamples = 2560;
  static constexpr int kLagStride = 2;
  static constexpr int kRefreshIntervalSamples = 16000;
  static constexpr double kPeakConfidence = 2.5;
  static constexpr int kHistorySamples = kWindowSamples + kMaxLagSamples;  // 18560
  static constexpr int kLagCount = kMaxLagSamples / kLagStride;            // 1280

  // Empty histories; takes the next process-wide instance number.
  AcousticDelayEstimator();

  // Appends both blocks; returns true when this call produced an accepted
  // estimate (delay_hint_ms() and has_estimate() then hold it).
  bool feed(std::span<const float> reference, std::span<const float> near);

  int delay_hint_ms() const { return delay_hint_ms_; }
  bool has_estimate() const { return has_estimate_; }
  int instance_id() const { return instance_id_; }

  // Empties the histories and forgets the estimate; keeps the instance number
  // and the debug totals.
  void reset();

  // The correlation step: the best accepted lag in samples for these
  // histories, or nothing. Writes its diagnostic line when `debug` is set.
  static std::optional<int> estimate(std::span<const float> reference, std::span<const float> near,
                                     int instance_id, bool debug);

  // score(L) for L = 0, 2, ..., 2558, as estimate() computes them; empty when
  // the histories are too short for an attempt.
  static std::vector<double> lag_scores(std::span<const float> reference,
                                        std::span<const float> near);

 private:
  static void append(std::vector<float>& history, size_t& head, std::span<const float> samples);
  static std::span<const float> view(const std::vector<float>& history, size_t head) {
    return std::span<const float>(history).subspan(head);
  }

  std::vector<float> reference_history_;
  size_t reference_head_ = 0;  // index of the oldest kept reference sample
  std::vector<float> near_history_;
  size_t near_head_ = 0;
  int64_t samples_since_refresh_ = 0;
  int instance_id_;
  int64_t dbg_total_ref_ = 0;
  int64_t dbg_total_near_ = 0;
  int delay_hint_ms_ = 0;
  bool has_estimate_ = false;
  bool debug_;
};

}  // namespace kavro::sonotap
