// sonotap/core/pcm16_test.cpp
#include "sonotap/core/pcm16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kavro::sonotap {
namespace {

// The conversion as written: round half away from zero of max(x, -1) × 32767.
int16_t reference(float x) {
  if (!(x < 1.0f)) return 32767;
  return static_cast<int16_t>(std::round(std::max(x, -1.0f) * 32767.0f));
}

TEST(Pcm16Test, MapsTheListedValues) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.5f, 16384},
      {-0.5f, -16384},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.0f, 0},
      {-0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {1.0f / 32767 * 0.49f, 0},  // below one half step
      {0.99999994f, 32767},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcm16::from_float(c.in), c.out) << c.in;
    EXPECT_EQ(pcm16::from_floats(std::vector<float>{c.in}), std::vector<int16_t>{c.out}) << c.in;
  }
  EXPECT_TRUE(pcm16::from_floats({}).empty());
}

TEST(Pcm16Test, EqualsRoundHalfAwayFromZeroEverywhere) {
  // Exact halves of the 16-bit grid and their float neighbours, then random values.
  std::vector<float> values;
  for (int k = -32768; k <= 32767; ++k) {
    const float half = (k + 0.5f) / 32767.0f;
    values.push_back(half);
    values.push_back(std::nextafter(half, 2.0f));
    values.push_back(std::nextafter(half, -2.0f));
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(-1.2f, 1.2f);
  for (int i = 0; i < 200000; ++i) values.push_back(any(rng));
  const std::vector<int16_t> out = pcm16::from_floats(values);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(out[i], reference(values[i])) << values[i];
  }
}

}  // namespace
}  // namespace kavro::sonotap
