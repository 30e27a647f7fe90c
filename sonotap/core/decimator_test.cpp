// sonotap/core/decimator_test.cpp
#include "sonotap/core/decimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace kavro::sonotap {
namespace {

// Output k of the whole input at once, one tap after the other.
std::vector<float> reference_decimate(const std::vector<float>& x, bool with_tail) {
  const auto& h = Decimator48to16::taps();
  std::vector<float> padded = x;
  if (with_tail) padded.insert(padded.end(), Decimator48to16::kTaps + 3, 0.0f);
  std::vector<float> out;
  for (int64_t k = 0; 3 * k + 22 < static_cast<int64_t>(padded.size()); ++k) {
    float acc = 0.0f;
    for (int j = 0; j < 45; ++j) {
      const int64_t idx = 3 * k - 22 + j;
      if (idx >= 0) acc += h[j] * padded[static_cast<size_t>(idx)];
    }
    out.push_back(acc);
  }
  return out;
}

TEST(DecimatorTest, TapsAreASymmetricUnitGainLowPass) {
  const auto& h = Decimator48to16::taps();
  double sum = 0;
  for (float v : h) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(h[i], h[44 - i]) << i;
  EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), 22);
  EXPECT_NEAR(h[0], 0.0f, 1e-12);  // the Blackman window is 0 at its ends
}

TEST(DecimatorTest, OutputCounts) {
  struct Case {
    const char* name;
    size_t chunk;
    int calls;
    std::vector<size_t> counts;  // per call
    size_t flushed;
  };
  const Case cases[] = {
      {"480 per call", 480, 4, {153, 160, 160, 160}, 16},
      {"160 per call", 160, 3, {46, 54, 53}, 16},
      {"22 samples hold everything back", 22, 1, {0}, 16},
      {"23 samples give the first output", 23, 1, {1}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decimator48to16 d;
    for (int i = 0; i < c.calls; ++i) {
      EXPECT_EQ(d.decimate(std::vector<float>(c.chunk, 0.25f)).size(), c.counts[i]) << "call " << i;
    }
    EXPECT_EQ(d.flush().size(), c.flushed);
  }
  Decimator48to16 fresh;
  EXPECT_TRUE(fresh.flush().empty());
  EXPECT_TRUE(fresh.decimate({}).empty());
}

TEST(DecimatorTest, AnyChunkingGivesTheSameBitsAsOneTapAfterTheOther) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> any(-1.0f, 1.0f);
  std::vector<float> x(20000);
  for (float& v : x) v = any(rng);
  const std::vector<float> expected = reference_decimate(x, true);
  for (size_t chunk : {1u, 7u, 95u, 480u, 960u, 4099u, 20000u}) {
    SCOPED_TRACE(chunk);
    Decimator48to16 d;
    std::vector<float> out;
    for (size_t at = 0; at < x.size(); at += chunk) {
      const size_t n = std::min(chunk, x.size() - at);
      const auto part = d.decimate(std::span(x).subspan(at, n));
      out.insert(out.end(), part.begin(), part.end());
    }
    const auto tail = d.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "output " << i;
  }
}

TEST(DecimatorTest, RunsOfZerosGiveTheSameBitsAsFeedingThem) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> any(-1.0f, 1.0f);
  std::vector<float> head(1000);
  for (float& v : head) v = any(rng);
  for (int64_t zeros : {0, 1, 47, 48, 49, 100, 5000}) {
    SCOPED_TRACE(zeros);
    for (size_t start : {10u, 1000u}) {
      Decimator48to16 fed, skipped;
      std::vector<float> a = fed.decimate(std::span(head).first(start));
      std::vector<float> b = skipped.decimate(std::span(head).first(start));
      const auto more = fed.decimate(std::vector<float>(static_cast<size_t>(zeros), 0.0f));
      a.insert(a.end(), more.begin(), more.end());
      skipped.decimate_zeros(zeros, b);
      for (auto* d : {&fed, &skipped}) {
        const auto tail_in = d->decimate(std::span(head).first(300));
        const auto tail = d->flush();
        auto& out = d == &fed ? a : b;
        out.insert(out.end(), tail_in.begin(), tail_in.end());
        out.insert(out.end(), tail.begin(), tail.end());
      }
      EXPECT_EQ(a, b);
      EXPECT_EQ(fed.next_output(), skipped.next_output());
    }
  }
}

// Gain in dB of a steady sine at `hz` through the decimator (measured on the
// settled middle of the output).
double gain_db(double hz) {
  std::vector<float> x(48000);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(0.5 *
                              std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  }
  Decimator48to16 d;
  const auto y = d.decimate(x);
  double in = 0, out = 0;
  for (size_t k = 1000; k < 15000; ++k) out += static_cast<double>(y[k]) * y[k];
  for (size_t i = 3000; i < 45000; ++i) in += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10((out / 14000) / (in / 42000));
}

TEST(DecimatorTest, FrequencyResponse) {
  // Flat through the speech band, -6 dB at the 7.2 kHz cut-off, and at least
  // 60 dB down where tones would fold back into the 16 kHz band's speech range.
  for (double hz : {100.0, 300.0, 1000.0, 2000.0, 3000.0, 4000.0}) {
    EXPECT_NEAR(gain_db(hz), 0.0, 0.1) << hz << " Hz";
  }
  EXPECT_NEAR(gain_db(7200.0), -6.0, 1.0);
  EXPECT_LT(gain_db(8000.0), -10.0);
  for (double hz : {11000.0, 13000.0, 16000.0, 20000.0, 23000.0}) {
    EXPECT_LT(gain_db(hz), -60.0) << hz << " Hz";
  }
}

}  // namespace
}  // namespace kavro::sonotap
