// sonotap/core/acoustic_delay_estimator_test.cpp
#include "sonotap/core/acoustic_delay_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "sonotap/core/decimator.h"
#include "testing/audio_fixtures.h"

namespace kavro::sonotap {
namespace {

using Estimator = AcousticDelayEstimator;

// Noise with a steeply falling spectrum, like voiced speech: even after the
// estimator's first difference, neighbouring samples correlate.
std::vector<float> noise(size_t n, uint32_t seed, float level = 0.02f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> v(n);
  float low1 = 0.0f, low2 = 0.0f;
  for (float& x : v) {
    low1 = 0.9f * low1 + dist(rng);
    low2 = 0.9f * low2 + low1;
    x = low2;
  }
  return v;
}

// near[i] = ref[i - delay] (0 before the start).
std::vector<float> late(const std::vector<float>& ref, size_t delay) {
  std::vector<float> v(ref.size(), 0.0f);
  for (size_t i = delay; i < ref.size(); ++i) v[i] = ref[i - delay];
  return v;
}

// Feeds both signals in blocks; returns the 1-based calls that gave an estimate.
std::vector<int> feed_all(Estimator& e, const std::vector<float>& ref,
                          const std::vector<float>& near, size_t ref_block = 160,
                          size_t near_block = 160) {
  std::vector<int> hits;
  size_t r = 0, n = 0;
  for (int call = 1; r + ref_block <= ref.size() && n + near_block <= near.size(); ++call) {
    if (e.feed(std::span(ref).subspan(r, ref_block), std::span(near).subspan(n, near_block))) {
      hits.push_back(call);
    }
    r += ref_block;
    n += near_block;
  }
  return hits;
}

// score(L) as the plain double loop computes it, lag after lag.
std::vector<double> plain_scores(std::span<const float> ref, std::span<const float> near) {
  const size_t n = std::min<size_t>(near.size(), 16000);
  const size_t m = std::min<size_t>(n + 2560, ref.size());
  auto diff = [](std::span<const float> x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = i == 0 ? x[0] : x[i] - x[i - 1];
    return y;
  };
  const auto nd = diff(near.subspan(near.size() - n));
  const auto rd = diff(ref.subspan(ref.size() - m));
  double e_near = 0;
  for (float v : nd) e_near += static_cast<double>(v) * v;
  std::vector<double> scores;
  const int64_t base = static_cast<int64_t>(m - n);
  for (int64_t lag = 0; lag < 2560; lag += 2) {
    double cross = 0, e_ref = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
      const int64_t k = base + i - lag;
      if (k < 0) continue;
      cross += static_cast<double>(rd[static_cast<size_t>(k)]) * nd[static_cast<size_t>(i)];
      e_ref += static_cast<double>(rd[static_cast<size_t>(k)]) * rd[static_cast<size_t>(k)];
    }
    scores.push_back(cross / (std::sqrt(e_near) * std::sqrt(e_ref) + 1e-12));
  }
  return scores;
}

TEST(AcousticDelayEstimatorTest, DelaysOfCorrelatedNoise) {
  struct Case {
    const char* name;
    size_t delay;
    int expected_ms;
  };
  const Case cases[] = {
      {"identical signals", 0, 0},
      {"800 samples late", 800, 50},
      {"801 samples late (800 or 802 tried)", 801, 50},
      {"2558 samples late", 2558, 159},
      {"33 samples late", 33, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ref = noise(16000 * 2, 3);
    Estimator e;
    const auto hits = feed_all(e, ref, late(ref, c.delay));
    EXPECT_EQ(hits, (std::vector<int>{100, 200}));
    EXPECT_TRUE(e.has_estimate());
    EXPECT_EQ(e.delay_hint_ms(), c.expected_ms);
  }
}

TEST(AcousticDelayEstimatorTest, IdenticalSignalsScoreNearOneAgainstALowMean) {
  const auto ref = noise(16000, 4);
  const auto scores = Estimator::lag_scores(ref, ref);
  ASSERT_EQ(scores.size(), 1280u);
  EXPECT_NEAR(scores[0], 1.0, 1e-9);
  double mean = 0;
  for (double s : scores) mean += s / 1280;
  EXPECT_LT(std::fabs(mean), 0.05);
}

TEST(AcousticDelayEstimatorTest, NoEstimateWithoutACorrelationPeak) {
  struct Case {
    const char* name;
    std::vector<float> ref, near;
  };
  const Case cases[] = {
      {"silent microphone", noise(16000 * 5, 5), std::vector<float>(16000 * 5, 0.0f)},
      {"uncorrelated noise", noise(16000 * 5, 6), noise(16000 * 5, 7)},
  };
  for (const Case& c : cases) {
    Estimator e;
    EXPECT_TRUE(feed_all(e, c.ref, c.near).empty()) << c.name;
    EXPECT_FALSE(e.has_estimate()) << c.name;
    EXPECT_EQ(e.delay_hint_ms(), 0) << c.name;
  }
}

// The debug output of feeding `calls` blocks of uncorrelated noise.
std::string debug_output_of(size_t ref_block, size_t near_block, int calls) {
  ::setenv("KAVRO_DBG", "1", 1);
  Estimator e;
  ::unsetenv("KAVRO_DBG");
  const auto ref = noise(ref_block * calls, 23);
  const auto near = noise(near_block * calls, 24);
  ::testing::internal::CaptureStderr();
  feed_all(e, ref, near, ref_block, near_block);
  return ::testing::internal::GetCapturedStderr();
}

TEST(AcousticDelayEstimatorTest, AttemptsFollowTheReferenceCount) {
  {
    // Correlated input: every attempt is accepted, on calls 100, 200, 300.
    const auto ref = noise(16000 * 3, 8);
    Estimator e;
    EXPECT_EQ(feed_all(e, ref, late(ref, 160)), (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(e.delay_hint_ms(), 10);
  }
  struct Case {
    const char* name;
    size_t ref_block, near_block;
    int calls;
    std::vector<std::string> attempt_after;  // the feed lines right before each attempt
  };
  const Case cases[] = {
      {"160 + 160 per call",
       160,
       160,
       250,
       {"+160/+160 totalRef=16000 totalNear=16000", "+160/+160 totalRef=32000 totalNear=32000"}},
      {"80 reference + 160 near per call",
       80,
       160,
       250,
       {"+80/+160 totalRef=16000 totalNear=32000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = debug_output_of(c.ref_block, c.near_block, c.calls);
    std::vector<std::string> before_attempt;
    std::string previous_feed;
    size_t at = 0;
    while (at < err.size()) {
      const size_t end = err.find('\n', at);
      const std::string line = err.substr(at, end - at);
      at = end + 1;
      if (line.find("dbg: estimate[") == 0) before_attempt.push_back(previous_feed);
      if (line.find("dbg: feed[") == 0 && line.find(" +") != std::string::npos) {
        previous_feed = line.substr(line.find(" +") + 1);
      }
    }
    EXPECT_EQ(before_attempt, c.attempt_after);
  }
}

TEST(AcousticDelayEstimatorTest, ResetForgetsTheEstimateButKeepsTheInstance) {
  const auto ref = noise(16000, 10);
  Estimator e;
  const int id = e.instance_id();
  ASSERT_EQ(feed_all(e, ref, late(ref, 320)), std::vector<int>{100});
  EXPECT_EQ(e.delay_hint_ms(), 20);
  e.reset();
  EXPECT_FALSE(e.has_estimate());
  EXPECT_EQ(e.delay_hint_ms(), 0);
  EXPECT_EQ(e.instance_id(), id);
  Estimator next;
  EXPECT_GT(next.instance_id(), id);
}

// The scores come from FFTs: they match the plain loop's to rounding, and a
// lag whose reference stretch is silent scores exactly 0, as there.
TEST(AcousticDelayEstimatorTest, ScoresAreThoseOfThePlainLoop) {
  struct Case {
    const char* name;
    std::vector<float> ref, near;
  };
  const auto long_ref = noise(18560, 12);
  // Sound for the first 3000 samples only: the lags up to 2558 keep some of
  // it, and the reference stretch of the smallest lags is mostly silence.
  auto fading_ref = noise(18560, 22);
  std::fill(fading_ref.begin() + 3000, fading_ref.end(), 0.0f);
  // Silence up to the last 100 samples: most lags' stretches are all zeros.
  std::vector<float> late_ref(18560, 0.0f);
  const auto tail = noise(100, 23);
  std::copy(tail.begin(), tail.end(), late_ref.end() - 100);
  const Case cases[] = {
      {"full histories", long_ref, late(long_ref, 777)},
      {"short reference history (lags reach before its start)", noise(17000, 13), noise(16000, 14)},
      {"shortest reference history", noise(2561, 15), noise(16000, 16)},
      {"short near history", noise(18560, 17), noise(3001, 18)},
      {"reference fading to silence", fading_ref, noise(16000, 24)},
      {"reference silent but at its end", late_ref, noise(16000, 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = Estimator::lag_scores(c.ref, c.near);
    const auto plain = plain_scores(c.ref, c.near);
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t k = 0; k < fast.size(); ++k) {
      if (plain[k] == 0.0) {
        ASSERT_EQ(fast[k], 0.0) << "lag " << 2 * k;
      } else {
        ASSERT_NEAR(fast[k], plain[k], 1e-9) << "lag " << 2 * k;
      }
    }
  }
  EXPECT_TRUE(Estimator::lag_scores(noise(2560, 19), noise(16000, 20)).empty());
  EXPECT_TRUE(Estimator::lag_scores(noise(18560, 21), {}).empty());
}

TEST(AcousticDelayEstimatorTest, DebugLines) {
  ::setenv("KAVRO_DBG", "1", 1);
  Estimator e;
  ::unsetenv("KAVRO_DBG");
  const auto ref = noise(16000, 22);
  ::testing::internal::CaptureStderr();
  feed_all(e, ref, late(ref, 800));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string id = std::to_string(e.instance_id());
  EXPECT_NE(err.find("dbg: feed[#" + id + "] +160/+160 totalRef=160 totalNear=160\n"),
            std::string::npos);
  EXPECT_NE(err.find("dbg: feed[#" + id + "] refHist=16000 nearHist=16000 since=16000\n"),
            std::string::npos);
  EXPECT_NE(err.find("dbg: estimate[#" + id + "] bestLag=800 best="), std::string::npos)
      << err.substr(err.size() - 200);
  Estimator quiet;  // made without KAVRO_DBG
  ::testing::internal::CaptureStderr();
  feed_all(quiet, ref, ref);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Speech at 16 kHz through the same decimator the processor uses.
std::vector<float> speech16(const kavro::testing::SpeechRequest& request) {
  auto s = kavro::testing::speech(request);
  EXPECT_TRUE(s.ok()) << s.error();
  if (!s.ok()) return {};
  Decimator48to16 d;
  return d.decimate(*s);
}

TEST(AcousticDelayEstimatorTest, DoesNotOvershootOnSpeech) {
  KAVRO_REQUIRE_SPEECH_TOOLS();
  const auto far =
      speech16({.text = "Let us look at the roadmap for the next quarter, starting with "
                        "the mobile release and the new billing page."});
  const auto other =
      speech16({.text = "I think we should move the billing page first.", .voice = "en+f3"});
  ASSERT_FALSE(far.empty());
  for (int delay_ms : {0, 20, 50, 90, 140}) {
    SCOPED_TRACE(delay_ms);
    // The microphone hears the far end late at -6 dB, over its own talker at -20 dB.
    std::vector<float> mic = kavro::testing::delayed(far, static_cast<size_t>(delay_ms * 16), 0.5f);
    kavro::testing::mix_into(mic, other, 8000, 0.1f);
    mic.resize(far.size());
    Estimator e;
    const auto hits = feed_all(e, far, mic);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front(), 100);
    EXPECT_EQ(e.delay_hint_ms(), delay_ms);
  }
}

}  // namespace
}  // namespace kavro::sonotap
