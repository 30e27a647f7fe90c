// sonotap/core/processor_test_support.h
// Helpers for the dual-channel processor's tests: a recorder of every
// callback, an echo canceller double, and feeding helpers. Test-only; the
// recorder is filled on the processor's queue and read after flush() or a
// snapshot, which order the two.
#pragma once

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

// An echo canceller double: scales the near frame by `gain` and records calls.
class FakeEngine final : public EchoCanceller {
 public:
  bool process_reference(std::span<const float> samples) override {
    ++reference_calls;
    return samples.size() == 480 && !fail_reference;
  }
  bool process_near(std::span<float> samples, int32_t delay_hint_ms) override {
    ++near_calls;
    delays.push_back(delay_hint_ms);
    if (samples.size() != 480 || fail_near) return false;
    for (float& v : samples) v *= gain;
    return true;
  }
  bool set_enhancement(Enhancement level) override {
    enhancement = level;
    return true;
  }
  void reset() override { ++resets; }

  bool fail_reference = false;
  bool fail_near = false;
  float gain = 0.0f;
  int reference_calls = 0;
  int near_calls = 0;
  int resets = 0;
  std::vector<int32_t> delays;
  Enhancement enhancement = Enhancement::kOff;
};

// A factory handing out `engine` (kept alive by the processor) and noting it.
inline DualChannelProcessor::EngineFactory fake_factory(FakeEngine** engine) {
  return [engine]() -> std::unique_ptr<EchoCanceller> {
    auto e = std::make_unique<FakeEngine>();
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
