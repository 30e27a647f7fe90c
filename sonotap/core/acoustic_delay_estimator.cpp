// sonotap/core/acoustic_delay_estimator.cpp
//
// The correlation of one attempt is computed with FFTs instead of lag after
// lag: the cross terms of every lag come from one circular correlation of the
// near window against the reference stretch that the lags reach (its length
// leaves no wrap-around into the lags that are read), and each lag's reference
// energy from prefix sums of the squared reference kept in two doubles. The
// scores agree with the plain double loop's to about 1e-12; a lag whose
// reference stretch is silent scores exactly 0, as in the plain loop.
#include "sonotap/core/acoustic_delay_estimator.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "sonotap/core/debug_log.h"

namespace kavro::sonotap {
namespace {

std::atomic<int> instance_counter{0};

using E = AcousticDelayEstimator;
// The largest lag scored, and the length of the reference stretch the lags read.
constexpr int64_t kTopLag = E::kMaxLagSamples - E::kLagStride;
constexpr int64_t kStretch = E::kWindowSamples + kTopLag;
// The transform length: at least kStretch, of small prime factors (2^8 * 3 * 5^2).
constexpr int kFftSize = 19200;
static_assert(kFftSize >= kStretch);
constexpr int kBins = kFftSize / 2 + 1;

template <typename T>
struct FftwFree {
  void operator()(T* p) const { fftw_free(p); }
};
template <typename T>
using FftwArray = std::unique_ptr<T[], FftwFree<T>>;

template <typename T>
FftwArray<T> fftw_array(size_t n) {
  return FftwArray<T>(static_cast<T*>(fftw_malloc(n * sizeof(T))));
}

// The two plans, made once for the process (FFTW's planner is not
// thread-safe; running a plan on other arrays of the same alignment is).
struct Plans {
  fftw_plan forward;  // kFftSize reals to kBins complex values
  fftw_plan inverse;  // back, unscaled
};

const Plans& plans() {
  static const Plans made = [] {
    FftwArray<double> real = fftw_array<double>(kFftSize);
    FftwArray<fftw_complex> bins = fftw_array<fftw_complex>(kBins);
    Plans p{};
    p.forward = fftw_plan_dft_r2c_1d(kFftSize, real.get(), bins.get(), FFTW_ESTIMATE);
    p.inverse = fftw_plan_dft_c2r_1d(kFftSize, bins.get(), real.get(), FFTW_ESTIMATE);
    return p;
  }();
  return made;
}

// The arrays of one attempt, kept per thread so that attempts allocate nothing.
struct Workspace {
  FftwArray<double> near = fftw_array<double>(kFftSize);
  FftwArray<double> reference = fftw_array<double>(kFftSize);
  FftwArray<fftw_complex> near_bins = fftw_array<fftw_complex>(kBins);
  FftwArray<fftw_complex> reference_bins = fftw_array<fftw_complex>(kBins);
  std::vector<double> energy_hi = std::vector<double>(kStretch + 1);
  std::vector<double> energy_lo = std::vector<double>(kStretch + 1);
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

struct Correlation {
  double near_energy = 0;
  std::vector<double> scores;  // one per even lag
};

// Empty scores when there are too few samples for an attempt.
Correlation correlate(std::span<const float> reference, std::span<const float> near) {
  Correlation result;
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(near.size()), E::kWindowSamples);
  const int64_t m =
      std::min<int64_t>(n + E::kMaxLagSamples, static_cast<int64_t>(reference.size()));
  if (m < E::kMaxLagSamples + 1 || n == 0) return result;
  const Plans& p = plans();
  Workspace& w = workspace();

  // The first differences (in float, y[0] = x[0]) of the last n near samples
  // and of the last m reference samples.
  const std::span<const float> x = near.subspan(near.size() - n);
  double* a = w.near.get();
  for (int64_t i = 0; i < n; ++i) {
    const float v = i == 0 ? x[0] : x[static_cast<size_t>(i)] - x[static_cast<size_t>(i - 1)];
    a[i] = v;
    result.near_energy += static_cast<double>(v) * v;
  }
  std::fill(a + n, a + kFftSize, 0.0);

  // Lag L pairs near[i] with rd[base + i - L] (zero before rd starts): the
  // stretch b[j] = rd[base - kTopLag + j] holds them at j = i + kTopLag - L.
  const std::span<const float> r = reference.subspan(reference.size() - m);
  const int64_t first = m - n - kTopLag;  // rd index of b[0]
  const int64_t stretch = n + kTopLag;
  double* b = w.reference.get();
  double hi = 0, lo = 0;  // the running sum of b² as hi + lo (two-sum)
  w.energy_hi[0] = w.energy_lo[0] = 0;
  for (int64_t j = 0; j < stretch; ++j) {
    const int64_t k = first + j;
    float v = 0.0f;
    if (k == 0) v = r[0];
    if (k > 0) v = r[static_cast<size_t>(k)] - r[static_cast<size_t>(k - 1)];
    b[j] = v;
    const double sq = static_cast<double>(v) * v;
    const double sum = hi + sq;
    const double back = sum - hi;
    lo += (hi - (sum - back)) + (sq - back);
    hi = sum;
    w.energy_hi[static_cast<size_t>(j + 1)] = hi;
    w.energy_lo[static_cast<size_t>(j + 1)] = lo;
  }
  std::fill(b + stretch, b + kFftSize, 0.0);

  // cross(L) = Σi a[i]·b[i + kTopLag - L]: the circular correlation of a
  // and b, whose length leaves the lags read free of wrap-around.
  fftw_execute_dft_r2c(p.forward, a, w.near_bins.get());
  fftw_execute_dft_r2c(p.forward, b, w.reference_bins.get());
  auto* na = reinterpret_cast<std::complex<double>*>(w.near_bins.get());
  auto* rb = reinterpret_cast<std::complex<double>*>(w.reference_bins.get());
  for (int k = 0; k < kBins; ++k) rb[k] *= std::conj(na[k]);
  double* cross = w.near.get();  // the near values are no longer needed
  fftw_execute_dft_c2r(p.inverse, w.reference_bins.get(), cross);

  const double near_norm = std::sqrt(result.near_energy);
  result.scores.resize(E::kLagCount);
  for (int g = 0; g < E::kLagCount; ++g) {
    const int64_t at = kTopLag - int64_t{g} * E::kLagStride;  // b index of the lag's first pair
    const auto from = static_cast<size_t>(at);
    const auto to = static_cast<size_t>(at + n);
    const double energy = std::max(
        0.0, (w.energy_hi[to] - w.energy_hi[from]) + (w.energy_lo[to] - w.energy_lo[from]));
    // A silent stretch sums exact zeros in the plain loop.
    const double c = energy > 0 ? cross[at] / kFftSize : 0.0;
    result.scores[static_cast<size_t>(g)] = c / (near_norm * std::sqrt(energy) + 1e-12);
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
