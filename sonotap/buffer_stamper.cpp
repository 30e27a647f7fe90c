// sonotap/buffer_stamper.cpp
#include "sonotap/buffer_stamper.h"

#include <algorithm>
#include <cmath>

namespace kavro::sonotap {

BufferStamper::BufferStamper(int sample_rate, double threshold_seconds, size_t window_buffers)
    : sample_rate_(sample_rate), threshold_(threshold_seconds), window_(window_buffers) {
  drifts_.reserve(window_);
}

void BufferStamper::anchor_at(double seconds) {
  anchor_index_ = std::llround(seconds * sample_rate_);
  count_ = 0;
  drifts_.clear();
}

double BufferStamper::stamp(int64_t frames, double observed) {
  if (!anchor_index_) anchor_at(observed);
  auto predicted = [&] {
    return static_cast<double>(*anchor_index_ + count_) / static_cast<double>(sample_rate_);
  };
  drifts_.push_back(observed - predicted());
  if (drifts_.size() >= window_) {
    auto mid = drifts_.begin() + static_cast<std::ptrdiff_t>(drifts_.size() / 2);
    std::nth_element(drifts_.begin(), mid, drifts_.end());
    const double median = *mid;
    drifts_.clear();
    if (std::fabs(median) > threshold_) {
      anchor_at(predicted() + median);
      ++reanchors_;
    }
  }
  const double result = predicted();
  count_ += frames;
  return result;
}

}  // namespace kavro::sonotap
