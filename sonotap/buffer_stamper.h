// sonotap/buffer_stamper.h
// Stamps the buffers of one capture stream with the host time of their first
// sample. The stamps follow a running sample count (holes included) from an
// anchor on the sample grid, so consecutive buffers join exactly.
//
// The anchor is set only once the observations have settled. A stream's first
// readings can be far off: when its first data comes late, the sound server's
// timing went stale while nothing flowed and the first buffers look up to
// 0.7 s older than they are; after the next fresh timing the reading creeps
// back to the truth. Until the anchor is set the caller holds the buffers
// (observe() then settled() is false) and stamps them with stamp_of() once it
// is; a stream thus starts without a jump, and no correction of a wrong first
// reading ever opens a hole in audio that came without one.
// Once set, the anchor moves only when the median drift between the observed
// and the count-based times over a window of buffers exceeds a threshold (a
// device clock that runs fast or slow); scheduling delays of single buffers
// move nothing.
//
//   stamper.timing_refreshed();        // the source's timing was read afresh
//   int64_t at = stamper.observe(frames, observed_seconds);
//   if (stamper.settled()) deliver(stamper.stamp_of(at));  // else hold `at`
// A value type, used by one thread at a time (the stream's callback thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::sonotap {

class BufferStamper {
 public:
  struct Settings {
    // The median drift of a window that moves a set anchor, and the window.
    // Past the wander of settled PulseAudio readings (they stray about 20 ms
    // from their mean), so that only a real drift of the device clock moves
    // the anchor; a move forward leaves a gap in the track.
    double threshold_seconds = 0.05;
    size_t window_buffers = 50;
    // Observations in a row, after a fresh timing, that must agree within the
    // tolerance to set the anchor. A reading that is still creeping back moves
    // by a buffer's length per buffer, far beyond the tolerance.
    size_t settle_buffers = 5;
    double settle_tolerance_seconds = 0.005;
    // ... and the host time over which those observations were read. Buffers
    // read in one burst (a client that missed its wake-ups for a moment)
    // share the error of that moment, and a reading still creeping back
    // agrees with itself there.
    double settle_span_seconds = 0.06;
    // At most this much audio is held: then the anchor is set from what there is.
    double max_hold_seconds = 1.5;
  };

  explicit BufferStamper(int sample_rate) : BufferStamper(sample_rate, Settings{}) {}
  BufferStamper(int sample_rate, Settings settings);

  // The source's timing was read afresh after the stream's data began: the
  // observations from now on may set the anchor once they agree.
  void timing_refreshed() { refreshed_ = true; }
  // Notes a buffer of `frames` frames whose first sample was observed at host
  // time `observed_first_sample_seconds`, read at host time `read_seconds`
  // (when not given, the observed end of the buffer), and returns the sample
  // index of its first frame (frames since the stream's first, holes
  // included).
  int64_t observe(int64_t frames, double observed_first_sample_seconds,
                  std::optional<double> read_seconds = std::nullopt);
  // Advances the count over `frames` frames that were lost (a hole the source
  // reported); the next buffer's stamp lies that far after the last one's end.
  void skip(int64_t frames) { count_ += frames; }
  // Sets the anchor now from the observations so far, when it is not set yet
  // (the stream ends while buffers are held). Nothing when none was made.
  void settle_now();

  bool settled() const { return anchor_host_.has_value(); }
  // The host time of the frame at `index`; only once settled().
  double stamp_of(int64_t index) const;
  int reanchors() const { return reanchors_; }

 private:
  double predicted(int64_t index) const { return stamp_of(index); }
  void anchor(int64_t index, double seconds);
  void try_to_settle(int64_t next_count);

  const int sample_rate_;
  const Settings settings_;
  bool refreshed_ = false;
  std::optional<int64_t> anchor_host_;  // the anchor as a sample index of the host clock
  int64_t anchor_count_ = 0;            // the stream's sample index at the anchor
  int64_t count_ = 0;                   // frames since the stream's first
  // Before the anchor: the host time of index 0 that each observation implies,
  // those since the fresh timing (with the host time each was read at) and
  // all, newest last.
  std::vector<double> fresh_origins_;
  std::vector<double> fresh_reads_;
  std::vector<double> origins_;
  std::vector<double> drifts_;  // after the anchor: observed minus count-based, this window
  int reanchors_ = 0;
};

}  // namespace kavro::sonotap
