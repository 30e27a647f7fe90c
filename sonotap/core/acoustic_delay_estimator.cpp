// sonotap/core/acoustic_delay_estimator.cpp
//
// The correlation runs 32 lags at a time. Each lag's sums still add their
// terms in ascending i, exactly as the plain double loop does, so the scores
// are bit-for-bit those of the plain loop: every product of two float values is
// exact in double, which also makes a fused multiply-add give the same sum.
// Lags that reach before the first reference sample read zeros instead of
// being skipped; adding an exact zero leaves a sum unchanged.
#include "sonotap/core/acoustic_delay_estimator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "sonotap/core/debug_log.h"

namespace kavro::sonotap {
namespace {

std::atomic<int> instance_counter{0};

constexpr int kLanes = 8;               // doubles per vector
constexpr int kGroupLags = 4 * kLanes;  // lags summed together per pass over i
static_assert(AcousticDelayEstimator::kLagCount % kGroupLags == 0);

typedef double Vec8 __attribute__((vector_size(kLanes * sizeof(double))));

// For lags L0, L0 + 2, ..., L0 + 62: cross[m] = Σi R[q(i) - 2m]·near[i] and
// energy[m] = Σi R[q(i) - 2m]², with q(i) = q0 + i, where R's samples of each
// parity are stored reversed in `rev[parity]` (rev_last[parity] = its last index).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void correlate_group(const double* const rev[2], const int64_t rev_last[2], int64_t q0,
                     const double* near, int64_t n, double* cross, double* energy) {
  Vec8 c0{}, c1{}, c2{}, c3{}, e0{}, e1{}, e2{}, e3{};
  for (int64_t i = 0; i < n; ++i) {
    const int64_t q = q0 + i;
    const int parity = static_cast<int>(q & 1);
    const double* r = rev[parity] + (rev_last[parity] - (q >> 1));
    Vec8 v0, v1, v2, v3;
    std::memcpy(&v0, r, sizeof v0);
    std::memcpy(&v1, r + kLanes, sizeof v1);
    std::memcpy(&v2, r + 2 * kLanes, sizeof v2);
    std::memcpy(&v3, r + 3 * kLanes, sizeof v3);
    const double x = near[i];
    c0 += v0 * x;
    c1 += v1 * x;
    c2 += v2 * x;
    c3 += v3 * x;
    e0 += v0 * v0;
    e1 += v1 * v1;
    e2 += v2 * v2;
    e3 += v3 * v3;
  }
  std::memcpy(cross, &c0, sizeof c0);
  std::memcpy(cross + kLanes, &c1, sizeof c1);
  std::memcpy(cross + 2 * kLanes, &c2, sizeof c2);
  std::memcpy(cross + 3 * kLanes, &c3, sizeof c3);
  std::memcpy(energy, &e0, sizeof e0);
  std::memcpy(energy + kLanes, &e1, sizeof e1);
  std::memcpy(energy + 2 * kLanes, &e2, sizeof e2);
  std::memcpy(energy + 3 * kLanes, &e3, sizeof e3);
}

// y[0] = x[0], y[i] = x[i] - x[i - 1], in float.
std::vector<float> first_difference(std::span<const float> x) {
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = i == 0 ? x[0] : x[i] - x[i - 1];
  return y;
}

struct Correlation {
  double near_energy = 0;
  std::vector<double> scores;  // one per even lag
};

// Empty scores when there are too few samples for an attempt.
Correlation correlate(std::span<const float> reference, std::span<const float> near) {
  using E = AcousticDelayEstimator;
  Correlation result;
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(near.size()), E::kWindowSamples);
  const int64_t m =
      std::min<int64_t>(n + E::kMaxLagSamples, static_cast<int64_t>(reference.size()));
  if (m < E::kMaxLagSamples + 1 || n == 0) return result;
  const std::vector<float> nd = first_difference(near.subspan(near.size() - n));
  const std::vector<float> rd = first_difference(reference.subspan(reference.size() - m));
  for (float v : nd) result.near_energy += static_cast<double>(v) * v;

  // R[j] = rd[j - pad] (zero before rd starts), split by parity and reversed.
  // The lags read rd from index base - 2558 on, which lies before rd's start
  // when the reference history is short.
  const int64_t base = m - n;
  const int64_t pad = E::kMaxLagSamples + std::max<int64_t>(0, -base);
  const int64_t len = m + pad;
  std::vector<double> rev[2];
  int64_t rev_last[2];
  for (int p = 0; p < 2; ++p) {
    const int64_t count = (len - p + 1) / 2;
    rev[p].assign(static_cast<size_t>(count), 0.0);
    for (int64_t t = 0; t < count; ++t) {
      const int64_t j = 2 * t + p;
      rev[p][static_cast<size_t>(count - 1 - t)] =
          j >= pad ? rd[static_cast<size_t>(j - pad)] : 0.0;
    }
    rev_last[p] = count - 1;
  }
  const double* rev_ptr[2] = {rev[0].data(), rev[1].data()};
  std::vector<double> near_d(nd.begin(), nd.end());

  const double near_norm = std::sqrt(result.near_energy);
  result.scores.resize(E::kLagCount);
  double cross[kGroupLags], energy[kGroupLags];
  for (int g = 0; g < E::kLagCount; g += kGroupLags) {
    const int64_t lag0 = int64_t{g} * E::kLagStride;
    correlate_group(rev_ptr, rev_last, base - lag0 + pad, near_d.data(), n, cross, energy);
    for (int k = 0; k < kGroupLags; ++k) {
      result.scores[static_cast<size_t>(g + k)] =
          cross[k] / (near_norm * std::sqrt(energy[k]) + 1e-12);
    }
  }
  return result;
}

}  // namespace

AcousticDelayEstimator::AcousticDelayEstimator()
    : instance_id_(++instance_counter), debug_(debug_enabled()) {}

void AcousticDelayEstimator::append(std::vector<float>& history, size_t& head,
                                    std::span<const float> samples) {
  history.insert(history.end(), samples.begin(), samples.end());
  const size_t kept = history.size() - head;
  if (kept > static_cast<size_t>(kHistorySamples)) head += kept - kHistorySamples;
  // Move the kept samples to the front now and then, not on every call.
  if (head > static_cast<size_t>(kHistorySamples)) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

bool AcousticDelayEstimator::feed(std::span<const float> reference, std::span<const float> near) {
  const size_t ref_before = reference_history_.size() - reference_head_;
  append(reference_history_, reference_head_, reference);
  append(near_history_, near_head_, near);
  const size_t ref_len = reference_history_.size() - reference_head_;
  const size_t near_len = near_history_.size() - near_head_;
  dbg_total_ref_ += static_cast<int64_t>(reference.size());
  samples_since_refresh_ += static_cast<int64_t>(reference.size());
  dbg_total_near_ += static_cast<int64_t>(near.size());
  if (debug_) {
    const std::string id = std::to_string(instance_id_);
    debug_line("feed[#" + id + "] +" + std::to_string(reference.size()) + "/+" +
               std::to_string(near.size()) + " totalRef=" + std::to_string(dbg_total_ref_) +
               " totalNear=" + std::to_string(dbg_total_near_));
    if (ref_len / kWindowSamples > ref_before / kWindowSamples) {
      debug_line("feed[#" + id + "] refHist=" + std::to_string(ref_len) + " nearHist=" +
                 std::to_string(near_len) + " since=" + std::to_string(samples_since_refresh_));
    }
  }
  if (samples_since_refresh_ < kRefreshIntervalSamples ||
      ref_len < static_cast<size_t>(kWindowSamples) ||
      near_len < static_cast<size_t>(kWindowSamples)) {
    return false;
  }
  samples_since_refresh_ = 0;
  std::optional<int> lag = estimate(view(reference_history_, reference_head_),
                                    view(near_history_, near_head_), instance_id_, debug_);
  if (!lag) return false;
  delay_hint_ms_ = *lag * 1000 / kSampleRate;
  has_estimate_ = true;
  return true;
}

void AcousticDelayEstimator::reset() {
  reference_history_.clear();
  reference_head_ = 0;
  near_history_.clear();
  near_head_ = 0;
  samples_since_refresh_ = 0;
  delay_hint_ms_ = 0;
  has_estimate_ = false;
}

std::vector<double> AcousticDelayEstimator::lag_scores(std::span<const float> reference,
                                                       std::span<const float> near) {
  return correlate(reference, near).scores;
}

std::optional<int> AcousticDelayEstimator::estimate(std::span<const float> reference,
                                                    std::span<const float> near, int instance_id,
                                                    bool debug) {
  const Correlation c = correlate(reference, near);
  if (c.scores.empty() || c.near_energy <= 1e-6) return std::nullopt;
  double best = -2.0;
  int best_lag = 0;
  double sum = 0;
  for (size_t k = 0; k < c.scores.size(); ++k) {
    if (c.scores[k] > best) {
      best = c.scores[k];
      best_lag = static_cast<int>(k) * kLagStride;
    }
    sum += c.scores[k];
  }
  const double mean = sum / static_cast<double>(std::max<size_t>(c.scores.size(), 1));
  if (debug) {
    debug_line("estimate[#" + std::to_string(instance_id) +
               "] bestLag=" + std::to_string(best_lag) + " best=" + debug_number(best) +
               " avg=" + debug_number(mean));
  }
  if (best > kPeakConfidence * mean && best > 0.2) return best_lag;
  return std::nullopt;
}

}  // namespace kavro::sonotap
