// sonotap/buffer_stamper.h
// Stamps the buffers of one capture stream with the host time of their first
// sample. The stamps follow a running sample count from an anchor on the
// sample grid, so consecutive buffers join exactly; the anchor moves only
// when the median drift between the observed times and the count-based times
// over a window of buffers exceeds a threshold (a device clock that runs fast
// or slow, or lost audio). Scheduling delays of single buffers move nothing.
// A value type, used by one thread at a time (the stream's callback thread).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::sonotap {

class BufferStamper {
 public:
  static constexpr double kDefaultThresholdSeconds = 0.02;
  static constexpr size_t kDefaultWindowBuffers = 50;

  explicit BufferStamper(int sample_rate, double threshold_seconds = kDefaultThresholdSeconds,
                         size_t window_buffers = kDefaultWindowBuffers);

  // The stamp of a buffer of `frames` frames whose first sample was observed at
  // `observed_first_sample_seconds`; the count then advances by `frames`.
  double stamp(int64_t frames, double observed_first_sample_seconds);
  // Advances the count over `frames` frames that were lost (a hole in the stream).
  void skip(int64_t frames) { count_ += frames; }

  int reanchors() const { return reanchors_; }

 private:
  void anchor_at(double seconds);

  const int sample_rate_;
  const double threshold_;
  const size_t window_;
  std::optional<int64_t> anchor_index_;  // the anchor as a sample index of the host clock
  int64_t count_ = 0;                    // frames since the anchor
  std::vector<double> drifts_;           // observed minus count-based, this window
  int reanchors_ = 0;
};

}  // namespace kavro::sonotap
