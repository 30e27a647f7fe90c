// sonotap/buffer_stamper.cpp
#include "sonotap/buffer_stamper.h"

#include <algorithm>
#include <cmath>

namespace kavro::sonotap {
namespace {

// The median of the last `n` values (all of them when fewer).
double median_of_last(const std::vector<double>& values, size_t n) {
  std::vector<double> tail(values.end() - static_cast<std::ptrdiff_t>(std::min(n, values.size())),
                           values.end());
  auto mid = tail.begin() + static_cast<std::ptrdiff_t>(tail.size() / 2);
  std::nth_element(tail.begin(), mid, tail.end());
  return *mid;
}

}  // namespace

BufferStamper::BufferStamper(int sample_rate, Settings settings)
    : sample_rate_(sample_rate), settings_(settings) {
  drifts_.reserve(settings_.window_buffers);
}

double BufferStamper::stamp_of(int64_t index) const {
  return static_cast<double>(anchor_host_.value_or(0) + (index - anchor_count_)) /
         static_cast<double>(sample_rate_);
}

void BufferStamper::anchor(int64_t index, double seconds) {
  anchor_host_ = std::llround(seconds * sample_rate_);
  anchor_count_ = index;
  drifts_.clear();
}

void BufferStamper::try_to_settle(int64_t next_count) {
  const size_t n = settings_.settle_buffers;
  if (fresh_origins_.size() >= n) {
    auto tail = fresh_origins_.end() - static_cast<std::ptrdiff_t>(n);
    const auto [low, high] = std::minmax_element(tail, fresh_origins_.end());
    // Readings of one moment cannot show whether the error still moves: a
    // burst of buffers read after the client was starved of CPU for a
    // moment set the anchor from the error of that moment (a source placed
    // 0.2 s early, then moved on with a hole once the readings had crept
    // back).
    const double span = fresh_reads_.back() - fresh_reads_[fresh_reads_.size() - n];
    if (*high - *low <= settings_.settle_tolerance_seconds &&
        span >= settings_.settle_span_seconds) {
      anchor(0, median_of_last(fresh_origins_, n));
      return;
    }
  }
  if (static_cast<double>(next_count) >= settings_.max_hold_seconds * sample_rate_) settle_now();
}

void BufferStamper::settle_now() {
  if (settled()) return;
  // The readings since the fresh timing, or else any: the newest are the
  // nearest to the truth while a wrong first reading creeps back.
  const std::vector<double>& origins = fresh_origins_.empty() ? origins_ : fresh_origins_;
  if (origins.empty()) return;
  anchor(0, median_of_last(origins, settings_.settle_buffers));
}

int64_t BufferStamper::observe(int64_t frames, double observed, std::optional<double> read) {
  const int64_t index = count_;
  count_ += frames;
  const double origin = observed - static_cast<double>(index) / sample_rate_;
  if (!settled()) {
    origins_.push_back(origin);
    if (refreshed_) {
      fresh_origins_.push_back(origin);
      fresh_reads_.push_back(read.value_or(observed + static_cast<double>(frames) / sample_rate_));
    }
    try_to_settle(count_);
    if (settled()) {
      origins_ = {};
      fresh_origins_ = {};
      fresh_reads_ = {};
    }
    return index;
  }
  drifts_.push_back(observed - predicted(index));
  if (drifts_.size() >= settings_.window_buffers) {
    const double median = median_of_last(drifts_, drifts_.size());
    drifts_.clear();
    if (std::fabs(median) > settings_.threshold_seconds) {
      anchor(index, predicted(index) + median);
      ++reanchors_;
    }
  }
  return index;
}

}  // namespace kavro::sonotap
