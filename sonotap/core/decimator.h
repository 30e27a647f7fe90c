// sonotap/core/decimator.h
// Decimator48to16: a 3:1 low-pass decimator from 48 kHz to 16 kHz with a
// 45-tap Blackman-windowed sinc (cut-off 7.2 kHz, unit gain at 0 Hz). Output k
// is centred on input 3k, so it adds no delay but holds back the last 22
// inputs until more input or flush(). Every 480 inputs give 160 outputs in
// steady state. A value type, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kavro::sonotap {

class Decimator48to16 {
 public:
  static constexpr int kInputRate = 48000;
  static constexpr int kOutputRate = 16000;
  static constexpr int kDecimationFactor = 3;
  static constexpr int kTaps = 45;
  static constexpr int kHalf = 22;

  // The shared filter taps, computed once per process.
  static const std::array<float, kTaps>& taps();

  // Consumes `input` and returns every output it completes.
  std::vector<float> decimate(std::span<const float> input);
  // Appends the outputs of `input` to `out` (no allocation once `out` has room).
  void decimate_into(std::span<const float> input, std::vector<float>& out);

  // The same as decimate_into() with `count` zeros, without the work for a long run.
  void decimate_zeros(int64_t count, std::vector<float>& out);

  // Returns the held-back outputs and a short tail of filter ringing. The
  // decimator is not used after its flush.
  std::vector<float> flush();

  int64_t base_index() const { return base_index_; }
  int64_t next_output() const { return next_output_; }

 private:
  // Runs the output loop over `x`, whose first value has absolute index `first`,
  // for every output whose newest input lies below `total`.
  void produce(const float* x, int64_t first, int64_t count, int64_t total,
               std::vector<float>& out);

  std::vector<float> history_;   // the last input samples (at most 44 between calls)
  std::vector<float> work_;      // scratch: history followed by the new input
  std::vector<float> phase_[3];  // scratch: work_ split into its three phases
  int64_t base_index_ = 0;       // input samples consumed so far
  int64_t next_output_ = 0;      // index of the next output sample
};

}  // namespace kavro::sonotap
