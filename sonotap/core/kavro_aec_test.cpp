// sonotap/core/kavro_aec_test.cpp
#include "sonotap/core/kavro_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sonotap/core/aec_processor.h"
#include "sonotap/core/kavro_aec_internal.h"

namespace kavro::sonotap {
namespace {

using webrtc::NoiseSuppression;

struct HandleDeleter {
  void operator()(kavro_aec_handle* h) const { kavro_aec_destroy(h); }
};
using Handle = std::unique_ptr<kavro_aec_handle, HandleDeleter>;

std::vector<float> tone(size_t n, float level = 0.3f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = level * std::sin(0.05f * static_cast<float>(i));
  return v;
}

TEST(KavroAecTest, EngineId) { EXPECT_STREQ(kavro_aec_engine_id(), "webrtc-aec-0.3"); }

TEST(KavroAecTest, RatesAndFrameLengths) {
  EXPECT_EQ(kavro_aec_create(44100), nullptr);
  EXPECT_EQ(kavro_aec_create(8000), nullptr);
  EXPECT_EQ(kavro_aec_create(0), nullptr);
  for (unsigned rate : {16000u, 32000u, 48000u}) {
    SCOPED_TRACE(rate);
    Handle h(kavro_aec_create(rate));
    ASSERT_NE(h, nullptr);
    const int frame = static_cast<int>(rate / 100);
    EXPECT_EQ(h->frame_samples, frame);
    EXPECT_EQ(h->level, 0);
    auto ref = tone(static_cast<size_t>(frame) + 1);
    EXPECT_EQ(kavro_aec_process_reverse(h.get(), ref.data(), frame), 0);
    EXPECT_EQ(kavro_aec_process_reverse(h.get(), ref.data(), frame + 1), -1);
    EXPECT_EQ(kavro_aec_process_reverse(h.get(), ref.data(), frame - 1), -1);
    EXPECT_EQ(kavro_aec_process_near(h.get(), ref.data(), frame, 40), 0);
  }
}

TEST(KavroAecTest, WrongFrameLengthLeavesSamplesUntouched) {
  Handle h(kavro_aec_create(48000));
  auto near = tone(480);
  const auto before = near;
  EXPECT_EQ(kavro_aec_process_near(h.get(), near.data(), 479, 10), -1);
  EXPECT_EQ(near, before);
  EXPECT_EQ(kavro_aec_process_near(h.get(), nullptr, 480, 10), -1);
  EXPECT_EQ(kavro_aec_process_reverse(h.get(), nullptr, 480), -1);
}

TEST(KavroAecTest, LevelsMapOntoTheComponents) {
  struct Case {
    unsigned level;
    bool hpf_enabled;
    bool ns_enabled;
    NoiseSuppression::Level ns_level;
  };
  const Case cases[] = {{0, false, false, NoiseSuppression::kModerate},
                        {1, true, true, NoiseSuppression::kModerate},
                        {2, true, true, NoiseSuppression::kHigh}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // A new handle is at level 0: the filter is off until a level asks for it.
    Handle h(kavro_aec_create(48000));
    EXPECT_FALSE(h->apm->high_pass_filter()->is_enabled());
    // From a level that filters, so that level 0 has to switch the filter off.
    ASSERT_EQ(kavro_aec_set_enhancement(h.get(), 2), 0);
    ASSERT_EQ(kavro_aec_set_enhancement(h.get(), c.level), 0);
    EXPECT_EQ(h->level, static_cast<int>(c.level));
    EXPECT_TRUE(h->apm->echo_cancellation()->is_enabled());
    EXPECT_EQ(h->apm->high_pass_filter()->is_enabled(), c.hpf_enabled);
    EXPECT_EQ(h->apm->noise_suppression()->is_enabled(), c.ns_enabled);
    if (c.ns_enabled) {
      EXPECT_EQ(h->apm->noise_suppression()->level(), c.ns_level);
    }
    // A frame still goes through with the new configuration.
    auto frame = tone(480);
    EXPECT_EQ(kavro_aec_process_reverse(h.get(), frame.data(), 480), 0);
    EXPECT_EQ(kavro_aec_process_near(h.get(), frame.data(), 480, 20), 0);
  }
}

TEST(KavroAecTest, LevelAboveTwoIsRefusedAndChangesNothing) {
  Handle h(kavro_aec_create(48000));
  ASSERT_EQ(kavro_aec_set_enhancement(h.get(), 2), 0);
  EXPECT_EQ(kavro_aec_set_enhancement(h.get(), 3), -2);
  EXPECT_EQ(h->level, 2);
  EXPECT_EQ(h->apm->noise_suppression()->level(), NoiseSuppression::kHigh);
  EXPECT_TRUE(h->apm->noise_suppression()->is_enabled());
}

TEST(KavroAecTest, ResetBuildsAFreshInstanceWithTheStoredLevel) {
  Handle h(kavro_aec_create(48000));
  ASSERT_EQ(kavro_aec_set_enhancement(h.get(), 1), 0);
  const webrtc::AudioProcessing* before = h->apm.get();
  kavro_aec_reset(h.get());
  ASSERT_NE(h->apm, nullptr);
  EXPECT_NE(h->apm.get(), before);
  EXPECT_EQ(h->level, 1);
  EXPECT_TRUE(h->apm->echo_cancellation()->is_enabled());
  EXPECT_TRUE(h->apm->high_pass_filter()->is_enabled());
  EXPECT_TRUE(h->apm->noise_suppression()->is_enabled());
  EXPECT_EQ(h->apm->noise_suppression()->level(), NoiseSuppression::kModerate);
  auto frame = tone(480);
  EXPECT_EQ(kavro_aec_process_reverse(h.get(), frame.data(), 480), 0);
  EXPECT_EQ(kavro_aec_process_near(h.get(), frame.data(), 480, 0), 0);
}

TEST(KavroAecTest, LatencyIsWhatTheInstanceHoldsBack) {
  // White noise through the instance with a silent reference: the output is
  // the input, late by the latency (the echo canceller leaves it, the noise
  // suppressor mostly keeps noise this loud), in the first 100 ms as later.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  for (unsigned rate : {16000u, 32000u, 48000u}) {
    for (unsigned level : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, level " + std::to_string(level));
      Handle h(kavro_aec_create(rate));
      ASSERT_EQ(kavro_aec_set_enhancement(h.get(), level), 0);
      const int frame = static_cast<int>(rate / 100);
      const size_t n = rate;  // one second
      std::vector<float> in(n), out(n), silence(static_cast<size_t>(frame), 0.0f);
      for (float& x : in) x = dist(rng);
      for (size_t at = 0; at < n; at += static_cast<size_t>(frame)) {
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), frame,
                    out.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_EQ(kavro_aec_process_reverse(h.get(), silence.data(), frame), 0);
        ASSERT_EQ(kavro_aec_process_near(h.get(), out.data() + at, frame, 0), 0);
      }
      // The lag at which the output matches the input [from, to) best.
      auto lag_over = [&](size_t from, size_t to) {
        int best = -1;
        double best_score = 0.0;
        for (int lag = 0; lag < 2 * frame; ++lag) {
          double score = 0.0;
          for (size_t i = from; i < to; ++i) {
            score += static_cast<double>(in[i]) * out[i + static_cast<size_t>(lag)];
          }
          if (score > best_score) {
            best_score = score;
            best = lag;
          }
        }
        return best;
      };
      // From the first frames on: the engine's start is no different.
      EXPECT_EQ(kavro_aec_latency(h.get()), lag_over(0, n / 10));
      EXPECT_EQ(kavro_aec_latency(h.get()), lag_over(n / 10, n - static_cast<size_t>(2 * frame)));
    }
  }
  EXPECT_EQ(kavro_aec_latency(nullptr), -1);
  auto aec = AecProcessor::create();
  ASSERT_NE(aec, nullptr);
  EXPECT_EQ(aec->latency_samples(), 382);
  ASSERT_TRUE(aec->set_enhancement(Enhancement::kMild));
  EXPECT_EQ(aec->latency_samples(), 670);
}

TEST(KavroAecTest, NullHandleEverywhere) {
  float frame[480] = {};
  EXPECT_EQ(kavro_aec_process_reverse(nullptr, frame, 480), -1);
  EXPECT_EQ(kavro_aec_process_near(nullptr, frame, 480, 0), -1);
  EXPECT_EQ(kavro_aec_set_enhancement(nullptr, 1), -1);
  kavro_aec_reset(nullptr);
  kavro_aec_destroy(nullptr);
}

TEST(AecProcessorTest, EnhancementFromRawValues) {
  EXPECT_EQ(AecProcessor::enhancement_from_raw(0), Enhancement::kOff);
  EXPECT_EQ(AecProcessor::enhancement_from_raw(1), Enhancement::kMild);
  EXPECT_EQ(AecProcessor::enhancement_from_raw(2), Enhancement::kAggressive);
  EXPECT_EQ(AecProcessor::enhancement_from_raw(3), std::nullopt);
  EXPECT_EQ(AecProcessor::enhancement_from_raw(-1), std::nullopt);
}

TEST(AecProcessorTest, FramesOf480SamplesOnly) {
  ASSERT_TRUE(AecProcessor::is_available());
  EXPECT_EQ(AecProcessor::engine_id(), "webrtc-aec-0.3");
  auto aec = AecProcessor::create();
  ASSERT_NE(aec, nullptr);
  EXPECT_TRUE(aec->set_enhancement(Enhancement::kAggressive));
  auto short_frame = tone(479);
  const auto before = short_frame;
  EXPECT_FALSE(aec->process_reference(short_frame));
  EXPECT_FALSE(aec->process_near(short_frame, 10));
  EXPECT_EQ(short_frame, before);
  auto frame = tone(480);
  EXPECT_TRUE(aec->process_reference(frame));
  EXPECT_TRUE(aec->process_near(frame, 10));
  aec->reset();
  EXPECT_TRUE(aec->process_reference(frame));
  EXPECT_TRUE(aec->process_near(frame, 10));
}

}  // namespace
}  // namespace kavro::sonotap
