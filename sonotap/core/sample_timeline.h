// sonotap/core/sample_timeline.h
// SampleTimeline maps a buffer's host-clock start time (seconds) to its
// position in samples on the capture timeline. Each capture run begins at a
// base position and is pinned to a host time, so buffers of both sources that
// were captured at the same instant get the same position. A buffer stamped
// before the anchor is clamped to the run's base.
// A value type; each is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>

namespace kavro::sonotap {

class SampleTimeline {
 public:
  SampleTimeline(int sample_rate, int64_t base_samples)
      : sample_rate_(sample_rate), base_samples_(base_samples) {}

  // Starts a run at `base_samples`, pinned to `anchor_seconds` when given.
  void begin_run(int64_t base_samples, std::optional<double> anchor_seconds);

  // The position of a buffer whose first sample has host time `first_sample_seconds`;
  // nothing for a time that is not above 0.
  std::optional<int64_t> position(double first_sample_seconds);

  int sample_rate() const { return sample_rate_; }
  int64_t base_samples() const { return base_samples_; }
  std::optional<double> anchor_seconds() const { return anchor_seconds_; }
  std::optional<double> pinned_anchor_seconds() const { return pinned_anchor_seconds_; }

 private:
  int sample_rate_;
  std::optional<double> anchor_seconds_;
  std::optional<double> pinned_anchor_seconds_;
  int64_t base_samples_;
};

}  // namespace kavro::sonotap
