// bench/sonotap_processor_bench.cpp
// Ten minutes of dual-channel 48 kHz audio through the dual-channel processor
// with echo cancellation at level 2 (aggressive), and the bare echo-canceller
// loop over the same audio in the same run. Each reports its speed as a
// multiple of real time ("x_realtime"); the processor's work runs on its one
// queue thread. BM_DelayEstimate times one attempt of the delay estimator. The audio is a 20 s
// loop: far-end noise bursts shaped like syllables, the microphone hearing them 50 ms late at -6 dB
// plus its own talker in some stretches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "sonotap/core/acoustic_delay_estimator.h"
#include "sonotap/core/aec_processor.h"
#include "sonotap/core/decimator.h"
#include "sonotap/core/dual_channel_processor.h"

namespace {

using kavro::sonotap::AecProcessor;
using kavro::sonotap::DualChannelProcessor;
using kavro::sonotap::Enhancement;

constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr int64_t kTotalSamples = int64_t{10} * 60 * kRate;  // 10 minutes
constexpr int64_t kLoopSamples = int64_t{20} * kRate;
constexpr int kEchoDelay = 2400;  // 50 ms

struct Audio {
  std::vector<float> system;  // stereo, kLoopSamples frames
  std::vector<float> mic;     // mono
};

// Noise shaped by a syllable-rate envelope, with pauses.
std::vector<float> talker(uint32_t seed, double rate_hz) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> out(kLoopSamples);
  float low = 0;
  for (int64_t i = 0; i < kLoopSamples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = std::max(0.0, std::sin(2 * M_PI * rate_hz * t)) * (std::fmod(t, 5.0) < 3.5);
    low += 0.2f * (noise(rng) - low);  // a little low-pass: less hiss, more voice
    out[static_cast<size_t>(i)] = static_cast<float>(env) * low * 3.0f;
  }
  return out;
}

const Audio& audio() {
  static const Audio a = [] {
    Audio r;
    const std::vector<float> far = talker(1, 4.0);
    const std::vector<float> near = talker(2, 3.0);
    r.system.resize(2 * kLoopSamples);
    r.mic.resize(kLoopSamples);
    for (int64_t i = 0; i < kLoopSamples; ++i) {
      const size_t u = static_cast<size_t>(i);
      r.system[2 * u] = r.system[2 * u + 1] = far[u];
      const int64_t j = (i - kEchoDelay + kLoopSamples) % kLoopSamples;
      const bool near_talks = (i / (7 * kRate)) % 2 == 1;
      r.mic[u] = 0.5f * far[static_cast<size_t>(j)] + (near_talks ? near[u] : 0.0f);
    }
    return r;
  }();
  return a;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DualChannelProcessor(benchmark::State& state) {
  const Audio& a = audio();
  for (auto _ : state) {
    DualChannelProcessor processor(true, Enhancement::kAggressive);
    int64_t outputs = 0;
    processor.set_callbacks({
        .on_raw_mic = [&](uint64_t, std::span<const int16_t> s) { outputs += s.size(); },
        .on_raw_system = [&](uint64_t, std::span<const int16_t> s) { outputs += s.size(); },
        .on_mic_processed_16k = [&](uint64_t, std::span<const int16_t> s) { outputs += s.size(); },
        .on_system_16k = [&](uint64_t, std::span<const int16_t> s) { outputs += s.size(); },
        .on_master_48k = [&](uint64_t, std::span<const int16_t> s) { outputs += s.size(); },
    });
    const auto start = std::chrono::steady_clock::now();
    for (int64_t pos = 0; pos < kTotalSamples; pos += kFrame) {
      const size_t at = static_cast<size_t>(pos % kLoopSamples);
      processor.push_mic(pos, std::vector<float>(a.mic.begin() + at, a.mic.begin() + at + kFrame));
      processor.push_system(
          pos, std::vector<float>(a.system.begin() + 2 * at, a.system.begin() + 2 * (at + kFrame)));
      if ((pos / kFrame) % 100 == 99) benchmark::DoNotOptimize(processor.snapshot_delay_hint_ms());
    }
    processor.flush();
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    state.counters["x_realtime"] = static_cast<double>(kTotalSamples) / kRate / elapsed;
    state.counters["delay_ms"] = processor.snapshot_delay_hint_ms();
    state.counters["degraded"] =
        static_cast<double>(processor.snapshot_degraded_intervals().size());
    benchmark::DoNotOptimize(outputs);
  }
}

void BM_BareEchoCanceller(benchmark::State& state) {
  const Audio& a = audio();
  for (auto _ : state) {
    auto aec = AecProcessor::create();
    if (!aec || !aec->set_enhancement(Enhancement::kAggressive)) {
      state.SkipWithError("echo canceller unavailable");
      return;
    }
    std::vector<float> ref(kFrame), near(kFrame);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t pos = 0; pos < kTotalSamples; pos += kFrame) {
      const size_t at = static_cast<size_t>(pos % kLoopSamples);
      for (int j = 0; j < kFrame; ++j) {
        ref[j] = (a.system[2 * (at + j)] + a.system[2 * (at + j) + 1]) * 0.5f;
      }
      std::copy_n(a.mic.begin() + at, kFrame, near.begin());
      benchmark::DoNotOptimize(aec->process_reference(ref));
      benchmark::DoNotOptimize(aec->process_near(near, 50));
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    state.counters["x_realtime"] = static_cast<double>(kTotalSamples) / kRate / elapsed;
  }
}

// One estimate of the delay estimator (it runs once per second of paired audio).
void BM_DelayEstimate(benchmark::State& state) {
  const Audio& a = audio();
  kavro::sonotap::Decimator48to16 d1, d2;
  const std::vector<float> ref = d1.decimate(std::span(a.mic).first(kRate * 2));
  const std::vector<float> near = d2.decimate(std::span(a.mic).subspan(kEchoDelay, kRate * 2));
  const auto ref_hist = std::span(ref).last(18560);
  const auto near_hist = std::span(near).last(18560);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kavro::sonotap::AcousticDelayEstimator::estimate(ref_hist, near_hist, 0, false));
  }
}

BENCHMARK(BM_DualChannelProcessor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoCanceller)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayEstimate)->Unit(benchmark::kMillisecond);

}  // namespace
