// sonotap/core/decimator.cpp
#include "sonotap/core/decimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavro::sonotap {

const std::array<float, Decimator48to16::kTaps>& Decimator48to16::taps() {
  static const std::array<float, kTaps> kTapsTable = [] {
    std::array<float, kTaps> t{};
    const double pi = std::numbers::pi;
    for (int i = 0; i < kTaps; ++i) {
      const double x = i - kHalf;
      const double sinc = x == 0 ? 1.0 : std::sin(0.3 * pi * x) / (0.3 * pi * x);
      const double w =
          0.42 - 0.5 * std::cos(2 * pi * i / 44.0) + 0.08 * std::cos(4 * pi * i / 44.0);
      t[i] = static_cast<float>(w * sinc);
    }
    double sum = 0;
    for (float v : t) sum += v;
    const float fsum = static_cast<float>(sum);
    for (float& v : t) v /= fsum;
    return t;
  }();
  return kTapsTable;
}

namespace {

constexpr int kBlock = 32;  // outputs summed side by side

// Outputs k0 ... k0 + 31, each summed over j = 0 ... 44 in order, exactly as the
// one-output loop does; only the outputs run in parallel. phase[r][t] holds
// x[3t + r]; tap j of output k0 + q reads phase[r_j][a_j + k0 + q].
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void block_of_outputs(const float* const phase[3], const int* r, const int64_t* a, int64_t k0,
                      const float* taps, float* out) {
  float acc[kBlock] = {};
  for (int j = 0; j < Decimator48to16::kTaps; ++j) {
    const float* src = phase[r[j]] + (a[j] + k0);
    const float h = taps[j];
    for (int q = 0; q < kBlock; ++q) acc[q] += h * src[q];
  }
  for (int q = 0; q < kBlock; ++q) out[q] = acc[q];
}

}  // namespace

void Decimator48to16::produce(const float* x, int64_t first, int64_t count, int64_t total,
                              std::vector<float>& out) {
  const auto& h = taps();
  auto one_output = [&] {
    const int64_t start = 3 * next_output_ - kHalf;  // absolute index of tap 0's input
    float acc = 0.0f;
    for (int j = 0; j < kTaps; ++j) {
      const int64_t idx = start + j;
      if (idx < first || idx >= first + count) continue;  // before the stream or gone: 0
      acc += h[j] * x[idx - first];
    }
    out.push_back(acc);
    ++next_output_;
  };
  // Outputs from `inner_begin` on read only inside x; those below `end` are due.
  const int64_t inner_begin = (first + kHalf + 2) / 3;  // first k with 3k - 22 >= first
  const int64_t end = total >= kHalf + 1 ? (total - kHalf - 1) / 3 + 1 : 0;
  while (next_output_ < std::min(inner_begin, end)) one_output();
  if (end - next_output_ >= kBlock) {
    // phase[r][t] = x[3t + r]; tap j of output k reads x[3k + c_j] with
    // c_j = j - 22 - first = 3a_j + r_j, that is phase[r_j][k + a_j].
    for (int64_t r = 0; r < 3; ++r) {
      phase_[r].resize(static_cast<size_t>(count > r ? (count - r + 2) / 3 : 0));
      float* dst = phase_[r].data();
      for (int64_t i = r, t = 0; i < count; i += 3, ++t) dst[t] = x[i];
    }
    const float* phase[3] = {phase_[0].data(), phase_[1].data(), phase_[2].data()};
    int r[kTaps];
    int64_t a[kTaps];
    for (int j = 0; j < kTaps; ++j) {
      const int64_t c = j - kHalf - first;
      const int64_t rr = ((c % 3) + 3) % 3;
      r[j] = static_cast<int>(rr);
      a[j] = (c - rr) / 3;
    }
    float block[kBlock];
    while (end - next_output_ >= kBlock) {
      block_of_outputs(phase, r, a, next_output_, h.data(), block);
      out.insert(out.end(), block, block + kBlock);
      next_output_ += kBlock;
    }
  }
  while (next_output_ < end) one_output();
}

void Decimator48to16::decimate_into(std::span<const float> input, std::vector<float>& out) {
  work_.assign(history_.begin(), history_.end());
  work_.insert(work_.end(), input.begin(), input.end());
  const int64_t total = base_index_ + static_cast<int64_t>(input.size());
  const int64_t first = total - static_cast<int64_t>(work_.size());
  produce(work_.data(), first, static_cast<int64_t>(work_.size()), total, out);
  const size_t keep = std::min<size_t>(work_.size(), kTaps - 1);
  history_.assign(work_.end() - static_cast<std::ptrdiff_t>(keep), work_.end());
  base_index_ = total;
}

void Decimator48to16::decimate_zeros(int64_t count, std::vector<float>& out) {
  static const std::vector<float> kZeros(kTaps + 3, 0.0f);
  // The first zeros let the last real inputs ring out as usual.
  const int64_t lead = std::min<int64_t>(count, kTaps + 3);
  decimate_into(std::span(kZeros).first(static_cast<size_t>(lead)), out);
  count -= lead;
  if (count == 0) return;
  // Every window still to come holds zeros only, and a sum of zero products is
  // exactly 0: the outputs need no arithmetic.
  const int64_t total = base_index_ + count;
  const int64_t end = (total - kHalf - 1) / 3 + 1;
  out.insert(out.end(), static_cast<size_t>(end - next_output_), 0.0f);
  next_output_ = end;
  base_index_ = total;
  history_.assign(kTaps - 1, 0.0f);
}

std::vector<float> Decimator48to16::decimate(std::span<const float> input) {
  std::vector<float> out;
  out.reserve(input.size() / 3 + 1);
  decimate_into(input, out);
  return out;
}

std::vector<float> Decimator48to16::flush() {
  std::vector<float> out;
  if (history_.empty()) return out;
  work_.assign(history_.begin(), history_.end());
  work_.insert(work_.end(), kTaps + 3, 0.0f);
  const int64_t first = base_index_ - static_cast<int64_t>(history_.size());
  const int64_t total = first + static_cast<int64_t>(work_.size());
  produce(work_.data(), first, static_cast<int64_t>(work_.size()), total, out);
  history_.clear();
  return out;
}

}  // namespace kavro::sonotap
