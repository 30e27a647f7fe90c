// sonotap/core/sample_timeline.cpp
#include "sonotap/core/sample_timeline.h"

#include <cmath>

namespace kavro::sonotap {

void SampleTimeline::begin_run(int64_t base_samples, std::optional<double> anchor_seconds) {
  base_samples_ = base_samples;
  pinned_anchor_seconds_ = anchor_seconds;
  anchor_seconds_.reset();
}

std::optional<int64_t> SampleTimeline::position(double first_sample_seconds) {
  if (!(first_sample_seconds > 0)) return std::nullopt;  // also NaN
  if (!anchor_seconds_) {
    if (!pinned_anchor_seconds_) {
      anchor_seconds_ = first_sample_seconds;
      return base_samples_;
    }
    anchor_seconds_ = pinned_anchor_seconds_;
  }
  const double offset = std::round((first_sample_seconds - *anchor_seconds_) * sample_rate_);
  if (!(offset >= 0)) return base_samples_;
  if (offset >= 9.2e18) return base_samples_ + static_cast<int64_t>(9.2e18);  // absurd stamps
  return base_samples_ + static_cast<int64_t>(offset);
}

}  // namespace kavro::sonotap
