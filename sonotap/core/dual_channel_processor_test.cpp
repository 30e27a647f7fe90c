// sonotap/core/dual_channel_processor_test.cpp
// The processor's framing, pairing, stall handling, degraded intervals and
// master mix, over an echo canceller double (and the real one where it matters).
#include "sonotap/core/dual_channel_processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "sonotap/core/decimator.h"
#include "sonotap/core/pcm16.h"
#include "sonotap/core/processor_test_support.h"

namespace kavro::sonotap {
namespace {

using namespace test_support;  // NOLINT: test helpers

// Gaussian noise through a one-pole low-pass (pole 0.8), so a seed always gives the same samples
// and a test can rebuild a pushed buffer by calling again. In steady state the output's spread is
// level / sqrt(1 - 0.64), about 1.67 times `level`, so 0.1 gives about 0.167.
std::vector<float> speech_like_noise(size_t n, uint32_t seed, float level = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> v(n);
  float low = 0.0f;
  for (float& x : v) {
    low = 0.8f * low + dist(rng);  // falls off towards high frequencies, like speech
    x = low;
  }
  return v;
}

// The microphone hearing `far` 50 ms late at half level.
std::vector<float> echo_of(const std::vector<float>& far) {
  std::vector<float> mic(far.size(), 0.0f);
  // 2400 samples at 48 kHz is 50 ms, the delay the estimator is expected to report; the first 2400
  // microphone samples stay silent.
  for (size_t i = 2400; i < far.size(); ++i) mic[i] = 0.5f * far[i - 2400];
  return mic;
}

std::vector<DegradedInterval> intervals(std::initializer_list<std::pair<uint64_t, uint64_t>> list) {
  std::vector<DegradedInterval> v;
  // Each pair is {start_ms, end_ms}, compared against snapshot_degraded_intervals() in order.
  for (auto [a, b] : list) v.push_back({a, b});
  return v;
}

TEST(DualChannelProcessorTest, EqualPositionsGivePairsOnly) {
  ::setenv("KAVRO_DBG", "1", 1);
  // The variable is set only around construction, since `debug_` is a const member and must take
  // its value in the constructor.
  auto p = std::make_unique<DualChannelProcessor>(true, Enhancement::kAggressive);
  ::unsetenv("KAVRO_DBG");
  ASSERT_TRUE(p->aec_active());
  Recorder rec;
  p->set_callbacks(rec.callbacks());
  const auto far = speech_like_noise(48000 * 2, 1);
  ::testing::internal::CaptureStderr();
  // Two seconds are 96000 samples, so 200 frames of 480, which gives the paired=200 count and 200
  // master blocks.
  push_pairs(*p, echo_of(far), far, 0, far.size());
  p->flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dbg: first paired frame\n"), std::string::npos);
  EXPECT_NE(err.find("dbg: paired=200 micAlone=0 systemAlone=0\n"), std::string::npos);
  EXPECT_TRUE(p->snapshot_degraded_intervals().empty());
  // The estimate matches the 2400-sample echo built by echo_of().
  EXPECT_EQ(p->snapshot_delay_hint_ms(), 50);
  EXPECT_EQ(rec.master.blocks.size(), 200u);
  // 16 kHz: a third of the input plus the decimator's 9-sample tail.
  EXPECT_EQ(rec.mic16.size(), 32000u + 9u);
  EXPECT_EQ(rec.system16.size(), 32000u + 9u);
}

TEST(DualChannelProcessorTest, NoEchoCancellationBeforeTheFirstEstimate) {
  FakeEngine* engine = nullptr;
  DualChannelProcessor p(true, Enhancement::kMild, fake_factory(&engine));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->enhancement, Enhancement::kMild);
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  DualChannelProcessor plain(false, Enhancement::kOff);
  Recorder plain_rec;
  plain.set_callbacks(plain_rec.callbacks());

  const auto far = speech_like_noise(48000 * 2, 2);
  const auto mic = echo_of(far);
  // The delay estimator has no estimate yet, so the engine must see no near frame and the
  // processed microphone must equal the output of a processor built without echo cancellation.
  push_pairs(p, mic, far, 0, 48000);  // one second: 100 pairs
  push_pairs(plain, mic, far, 0, 48000);
  EXPECT_EQ(p.snapshot_delay_hint_ms(), 0);
  EXPECT_EQ(engine->near_calls, 0);
  plain.flush();
  // The decimator's first 16000 outputs need 48022 inputs, so 16000 - 8 are out.
  const auto a = rec.mic16.all(), b = plain_rec.mic16.all();
  ASSERT_GE(a.size(), 15900u);
  EXPECT_EQ(a, std::vector<int16_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(a.size())));

  // 100 frames are 48000 inputs, short of the 48022 the decimator needs for 16000 outputs; frame
  // 101 brings 48480, which completes the estimator's first second.
  push_pairs(p, mic, far, 48000, 48000 + 480);  // pair 101 completes 16000 reference samples
  EXPECT_EQ(p.snapshot_delay_hint_ms(), 50);
  // One reference call shows the engine joins at pair 101, with the new 50 ms estimate as its
  // delay.
  EXPECT_EQ(engine->reference_calls, 1);
  EXPECT_EQ(engine->delays, std::vector<int32_t>{50});
  EXPECT_TRUE(p.snapshot_degraded_intervals().empty());
}

TEST(DualChannelProcessorTest, SystemBuffersJoinWithoutSilence) {
  DualChannelProcessor p(false, Enhancement::kOff);
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  const auto sys = speech_like_noise(2048 * 2, 3);
  p.push_system(0, slice(sys, 0, 2048));
  // The second buffer starts at stereo frame 1024, right where the first one's 2048 values (1024
  // frames) end, so nothing has to be filled in between.
  p.push_system(1024, slice(sys, 2048, 2048));
  p.flush();
  ASSERT_EQ(rec.raw_system.blocks.size(), 2u);
  // 1024 frames / 48 per ms = 21.33, stamped as 21.
  EXPECT_EQ(rec.raw_system.blocks[1].ms, 21u);
  // Four whole frames come out alone; the last 128 frames stay pending.
  ASSERT_EQ(rec.master.blocks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rec.master.blocks[i].ms, 10 * i);
  EXPECT_EQ(rec.master.all(), pcm16::from_floats(slice(sys, 0, 1920 * 2)));
}

TEST(DualChannelProcessorTest, OverlappingBuffersAreTrimmed) {
  struct Case {
    const char* name;
    bool mic;
    int64_t second_position;
    size_t second_frames;
    size_t kept_values;  // 0: dropped whole
  };
  // Case one keeps 480 - 100 = 380 samples; case two overlaps 100 stereo frames, 200 values, and
  // keeps 960 - 200 = 760.
  const Case cases[] = {
      {"microphone 100 samples early", true, 380, 480, 380},
      {"system 100 frames early", false, 380, 480, 760},
      {"buffer inside held audio", true, 100, 200, 0},
      {"buffer ending exactly at the held end", false, 0, 480, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DualChannelProcessor p(false, Enhancement::kOff);
    Recorder rec;
    p.set_callbacks(rec.callbacks());
    const int ch = c.mic ? 1 : 2;
    const auto data = speech_like_noise(2000 * ch, 4);
    auto push = [&](int64_t pos, std::vector<float> s) {
      c.mic ? p.push_mic(pos, std::move(s)) : p.push_system(pos, std::move(s));
    };
    push(0, slice(data, 0, 480 * ch));
    push(c.second_position, slice(data, 480 * ch, c.second_frames * ch));
    p.flush();
    const Output& raw = c.mic ? rec.raw_mic : rec.raw_system;
    if (c.kept_values == 0) {
      EXPECT_EQ(raw.blocks.size(), 1u);
      continue;
    }
    ASSERT_EQ(raw.blocks.size(), 2u);
    EXPECT_EQ(raw.blocks[1].ms, 10u);
    // The kept values are the tail of the second buffer, after the overlap, and they are stamped
    // at position 480, 10 ms.
    const size_t skipped = c.second_frames * ch - c.kept_values;
    EXPECT_EQ(raw.blocks[1].samples,
              pcm16::from_floats(slice(data, 480 * ch + skipped, c.kept_values)));
  }
}

TEST(DualChannelProcessorTest, LateFirstBufferStartsWithSilentFrames) {
  DualChannelProcessor p(false, Enhancement::kOff);
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  const auto mic = speech_like_noise(480, 5);
  // Position 4800 is 100 ms: ten frames of padding come before the buffer on the timeline.
  p.push_mic(4800, mic);
  p.flush();
  ASSERT_EQ(rec.raw_mic.blocks.size(), 1u);
  EXPECT_EQ(rec.raw_mic.blocks[0].ms, 100u);
  ASSERT_EQ(rec.master.blocks.size(), 11u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(rec.master.blocks[i].ms, 10 * i);
    // Each padding block is 480 stereo frames of silence, 960 values.
    EXPECT_EQ(rec.master.blocks[i].samples, std::vector<int16_t>(960, 0));
  }
  EXPECT_EQ(rec.master.blocks[10].ms, 100u);
}

TEST(DualChannelProcessorTest, LoneMicrophoneWaitsAtMostThirtyFrames) {
  FakeEngine* engine = nullptr;
  DualChannelProcessor p(true, Enhancement::kOff, fake_factory(&engine));
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  const auto mic = speech_like_noise(480 * 30, 6);
  // 29 lone frames stay under kReferenceStallLimitFrames (30), so nothing is released yet.
  for (size_t i = 0; i < 29; ++i)
    p.push_mic(static_cast<int64_t>(480 * i), slice(mic, 480 * i, 480));
  EXPECT_TRUE(p.snapshot_degraded_intervals().empty());
  EXPECT_TRUE(rec.mic16.blocks.empty());
  p.push_mic(480 * 29, slice(mic, 480 * 29, 480));
  // The 30th frame reaches the limit: all 30 frames (0 to 300 ms) go out alone and are marked
  // degraded.
  EXPECT_EQ(p.snapshot_degraded_intervals(), intervals({{0, 300}}));
  // 30 frames give 4800 decimator outputs, 7 of them still held back.
  EXPECT_EQ(rec.mic16.size(), 30u * 160 - 7);  // the decimator holds back 7 outputs
  // The master keeps their positions open for system audio that may still come.
  EXPECT_TRUE(rec.master.blocks.empty());
  // Without a reference the engine ran with zeros and delay 0; the result
  // (the double scales by 0) lands in both master channels.
  EXPECT_EQ(engine->near_calls, 30);
  EXPECT_EQ(engine->delays, std::vector<int32_t>(30, 0));
  engine->gain = 1.0f;
  // With gain 1 this frame passes unchanged; the same seed rebuilds it for the check of both
  // master channels.
  p.push_mic(480 * 30, speech_like_noise(480, 7));
  p.flush();
  ASSERT_EQ(rec.master.blocks.size(), 31u);
  const auto& last = rec.master.blocks.back().samples;
  const auto expected = pcm16::from_floats(speech_like_noise(480, 7));
  for (size_t j = 0; j < 480; ++j) {
    ASSERT_EQ(last[2 * j], expected[j]);
    ASSERT_EQ(last[2 * j + 1], expected[j]);
  }
}

TEST(DualChannelProcessorTest, DegradedIntervalsOfLoneFrames) {
  FakeEngine* engine = nullptr;
  DualChannelProcessor p(true, Enhancement::kOff, fake_factory(&engine));
  const auto x = speech_like_noise(480 * 4, 8);
  // Two pairs cover 0 to 20 ms; the two lone microphone frames after them (20 to 40 ms) go out
  // alone at flush() and are the only degraded stretch.
  push_pairs(p, x, x, 0, 960);  // paired, before any estimate: not degraded
  p.push_mic(960, slice(x, 960, 480));
  p.push_mic(1440, slice(x, 1440, 480));
  p.flush();
  EXPECT_EQ(p.snapshot_degraded_intervals(), intervals({{20, 40}}));
}

TEST(DualChannelProcessorTest, FullQueueDropsTheOldestFramesAsDegraded) {
  DualChannelProcessor p(false, Enhancement::kOff);
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  // 6 s is 600 frames of padding, but a track keeps at most kMaxQueuedFrames (500), so the oldest
  // 100 frames (1 s) are dropped.
  p.push_mic(48000 * 6, speech_like_noise(100, 9));  // 600 silent frames first, then 100 pending samples
  p.flush();
  EXPECT_EQ(p.snapshot_degraded_intervals(), intervals({{0, 1000}}));
  // The dropped second stays on the timeline: the master starts at 1 s.
  ASSERT_EQ(rec.master.blocks.size(), 500u);
  EXPECT_EQ(rec.master.blocks.front().ms, 1000u);
  ASSERT_FALSE(rec.mic16.blocks.empty());
  EXPECT_EQ(rec.mic16.blocks.front().ms, 0u);
  // The 16 kHz track still counts the dropped second as silence: 6 s * 16000, plus the 9-sample
  // tail.
  EXPECT_EQ(rec.mic16.size(), 96000u + 9u);  // 6 s at 16 kHz, silence included
}

TEST(DualChannelProcessorTest, HourLongGapIsSkippedAtOnce) {
  DualChannelProcessor p(false, Enhancement::kOff);
  size_t mic16 = 0, largest = 0;
  uint64_t first_master_ms = UINT64_MAX;
  p.set_callbacks({.on_mic_processed_16k =
                       [&](uint64_t, std::span<const int16_t> s) {
                         mic16 += s.size();
                         largest = std::max(largest, s.size());
                       },
                   .on_master_48k =
                       [&](uint64_t ms, std::span<const int16_t>) {
                         first_master_ms = std::min(first_master_ms, ms);
                       }});
  // One hour is 360000 frames; dropping all but 500 leaves 359500 * 10 ms = 3595000 ms degraded.
  p.push_mic(int64_t{48000} * 3600, speech_like_noise(100, 13));
  p.flush();
  // All but the last 500 frames of the hour are dropped as one degraded stretch.
  EXPECT_EQ(p.snapshot_degraded_intervals(), intervals({{0, 3595000}}));
  EXPECT_EQ(first_master_ms, 3595000u);
  // The 16 kHz track still covers the hour, in blocks of at most a second.
  EXPECT_EQ(mic16, 16000u * 3600 + 9);
  // Skipped silence is emitted in blocks of at most one second plus one frame's 160 samples, not
  // as one hour-long block.
  EXPECT_LE(largest, 16000u + 160u);
}

TEST(DualChannelProcessorTest, MasterMixesAtFullLevelAndClips) {
  DualChannelProcessor p(false, Enhancement::kOff);
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  // The sources are summed without scaling: the left channel reaches 1.2 and must clip to 32767,
  // while the right (-0.4) passes.
  std::vector<float> mic(480, 0.6f), sys(960);
  for (size_t j = 0; j < 480; ++j) {
    sys[2 * j] = 0.6f;       // left: 1.2 in total
    sys[2 * j + 1] = -1.0f;  // right: -0.4
  }
  p.push_mic(0, mic);
  p.push_system(0, sys);
  p.flush();
  ASSERT_EQ(rec.master.blocks.size(), 1u);
  EXPECT_EQ(rec.master.blocks[0].samples[0], 32767);
  EXPECT_EQ(rec.master.blocks[0].samples[1], pcm16::from_float(0.6f - 1.0f));
}

TEST(DualChannelProcessorTest, PrepareForRestartContinuesAtTheFurthestPosition) {
  FakeEngine* engine = nullptr;
  DualChannelProcessor p(true, Enhancement::kOff, fake_factory(&engine));
  Recorder rec;
  p.set_callbacks(rec.callbacks());
  const auto x = speech_like_noise(9600 * 2, 10);
  // The microphone gets 20 frames up to 9600; the system only 19, up to 9120.
  for (int64_t pos = 0; pos < 9600; pos += 480)
    p.push_mic(pos, slice(x, static_cast<size_t>(pos), 480));
  for (int64_t pos = 0; pos < 9120; pos += 480) {
    p.push_system(pos, stereo_of(slice(x, static_cast<size_t>(pos), 480)));
  }
  // The restart position is the furthest either track reached, the microphone's 9600.
  EXPECT_EQ(p.prepare_for_restart(), 9600);
  EXPECT_EQ(engine->resets, 1);
  EXPECT_EQ(p.snapshot_delay_hint_ms(), 0);
  const size_t before = rec.master.blocks.size();
  p.push_mic(9600, slice(x, 9600, 480));
  p.push_system(9600, stereo_of(slice(x, 9600, 480)));
  p.flush();
  // The pair at 9600 meets at once, and every output continues on the timeline.
  ASSERT_EQ(rec.master.blocks.size(), before + 1);
  EXPECT_EQ(rec.master.blocks.back().ms, 200u);
  // The second-to-last 16 kHz block is the frame at 9600 (200 ms); the last one is the tail from
  // flush().
  EXPECT_EQ(rec.mic16.blocks[rec.mic16.blocks.size() - 2].ms, 200u);
  EXPECT_EQ(rec.system16.blocks[rec.system16.blocks.size() - 2].ms, 200u);
  EXPECT_EQ(rec.raw_mic.blocks.back().ms, 200u);
}

TEST(DualChannelProcessorTest, EngineThatCannotBeMadeMarksEveryMicrophoneFrame) {
  DualChannelProcessor p(true, Enhancement::kAggressive, failing_factory());
  EXPECT_FALSE(p.aec_active());
  EXPECT_TRUE(p.engine_unavailable());
  // Without an engine the reported level falls back to kOff, even though kAggressive was asked
  // for.
  EXPECT_EQ(p.enhancement(), Enhancement::kOff);
  const auto far = speech_like_noise(48000, 11);
  push_pairs(p, echo_of(far), far, 0, far.size());
  p.flush();
  // Each microphone frame of the second is degraded, and the frames merge into one interval.
  EXPECT_EQ(p.snapshot_degraded_intervals(), intervals({{0, 1000}}));

  FakeEngine* never = nullptr;
  DualChannelProcessor off(false, Enhancement::kAggressive, fake_factory(&never));
  // With echo cancellation off the factory is never called, and nothing is marked degraded.
  EXPECT_EQ(never, nullptr);
  EXPECT_FALSE(off.aec_active());
  EXPECT_FALSE(off.engine_unavailable());
  push_pairs(off, echo_of(far), far, 0, far.size());
  off.flush();
  EXPECT_TRUE(off.snapshot_degraded_intervals().empty());
}

TEST(DualChannelProcessorTest, FailingEngineFallsBackToTheRawMicrophone) {
  for (bool fail_reference : {true, false}) {
    SCOPED_TRACE(fail_reference ? "reference fails" : "near fails");
    FakeEngine* engine = nullptr;
    DualChannelProcessor p(true, Enhancement::kOff, fake_factory(&engine));
    // Exactly one of the two engine calls fails in each pass.
    engine->fail_reference = fail_reference;
    engine->fail_near = !fail_reference;
    Recorder rec;
    p.set_callbacks(rec.callbacks());
    DualChannelProcessor plain(false, Enhancement::kOff);
    Recorder plain_rec;
    plain.set_callbacks(plain_rec.callbacks());
    const auto far = speech_like_noise(48000 * 2, 12);
    push_pairs(p, echo_of(far), far, 0, far.size());
    push_pairs(plain, echo_of(far), far, 0, far.size());
    p.flush();
    plain.flush();
    // Pairs from the 101st on (1010 ms) went to the engine, failed and are degraded.
    EXPECT_EQ(p.snapshot_degraded_intervals(), intervals({{1000, 2000}}));
    // The fallback must match, sample for sample, a processor that never had an engine.
    EXPECT_EQ(rec.mic16.all(), plain_rec.mic16.all());
    EXPECT_EQ(rec.master.all(), plain_rec.master.all());
  }
}

}  // namespace
}  // namespace kavro::sonotap
