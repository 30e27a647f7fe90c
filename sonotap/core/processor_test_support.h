// sonotap/core/processor_test_support.h
// Helpers for the dual-channel processor's tests: a recorder of every
// callback, an echo canceller double, and feeding helpers. Test-only; the
// recorder is filled on the processor's queue and read after flush() or a
// snapshot, which order the two.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sonotap/core/dual_channel_processor.h"

namespace kavro::sonotap::test_support {

struct Block {
  uint64_t ms = 0;
  std::vector<int16_t> samples;
};

struct Output {
  std::vector<Block> blocks;
  std::vector<int16_t> all() const {
    std::vector<int16_t> v;
    for (const Block& b : blocks) v.insert(v.end(), b.samples.begin(), b.samples.end());
    return v;
  }
  size_t size() const {
    size_t n = 0;
    for (const Block& b : blocks) n += b.samples.size();
    return n;
  }
};

struct Recorder {
  Output raw_mic, raw_system, mic16, system16, master;

  DualChannelProcessor::Callbacks callbacks() {
    auto to = [](Output& out) {
      return [&out](uint64_t ms, std::span<const int16_t> s) {
        out.blocks.push_back({ms, std::vector<int16_t>(s.begin(), s.end())});
      };
    };
    return {to(raw_mic), to(raw_system), to(mic16), to(system16), to(master)};
  }
};

// An echo canceller double: gives the near frame back scaled by `gain` and,
// like the real engine, `latency` samples late; records calls.
class FakeEngine final : public EchoCanceller {
 public:
  explicit FakeEngine(int latency_samples = 0) : latency(latency_samples) {}

  bool process_reference(std::span<const float> samples) override {
    ++reference_calls;
    return samples.size() == 480 && !fail_reference;
  }
  bool process_near(std::span<float> samples, int32_t delay_hint_ms) override {
    ++near_calls;
    delays.push_back(delay_hint_ms);
    if (samples.size() != 480 || fail_near) return false;
    if (!started_) line_.assign(static_cast<size_t>(latency), 0.0f);
    started_ = true;
    for (float v : samples) line_.push_back(v * gain);
    std::copy(line_.begin(), line_.begin() + 480, samples.begin());
    line_.erase(line_.begin(), line_.begin() + 480);
    return true;
  }
  bool set_enhancement(Enhancement level) override {
    enhancement = level;
    return true;
  }
  int latency_samples() const override { return latency; }
  void reset() override {
    ++resets;
    started_ = false;
  }

  const int latency;
  bool fail_reference = false;
  bool fail_near = false;
  float gain = 0.0f;
  int reference_calls = 0;
  int near_calls = 0;
  int resets = 0;
  std::vector<int32_t> delays;
  Enhancement enhancement = Enhancement::kOff;

 private:
  bool started_ = false;
  std::vector<float> line_;  // what went in and has not come out
};

// A factory handing out `engine` (kept alive by the processor) and noting it.
inline DualChannelProcessor::EngineFactory fake_factory(FakeEngine** engine,
                                                        int latency_samples = 0) {
  return [engine, latency_samples]() -> std::unique_ptr<EchoCanceller> {
    auto e = std::make_unique<FakeEngine>(latency_samples);
    *engine = e.get();
    return e;
  };
}

inline DualChannelProcessor::EngineFactory failing_factory() {
  return []() -> std::unique_ptr<EchoCanceller> { return nullptr; };
}

// `frames` frames of mono [from, from + frames) and the stereo version of `system`.
inline std::vector<float> slice(const std::vector<float>& v, size_t from, size_t count) {
  return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                            v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

inline std::vector<float> stereo_of(std::span<const float> mono) {
  std::vector<float> s(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) s[2 * i] = s[2 * i + 1] = mono[i];
  return s;
}

// Pushes mic and far (mono, sent as stereo) in `block`-sample buffers at equal
// positions, starting at `start`, for samples [from, to).
inline void push_pairs(DualChannelProcessor& p, const std::vector<float>& mic,
                       const std::vector<float>& far, size_t from, size_t to, size_t block = 480,
                       int64_t start = 0) {
  for (size_t at = from; at + block <= to; at += block) {
    const int64_t pos = start + static_cast<int64_t>(at);
    p.push_mic(pos, slice(mic, at, block));
    p.push_system(pos, stereo_of(slice(far, at, block)));
  }
}

}  // namespace kavro::sonotap::test_support
