// sonotap/buffer_stamper_test.cpp
// Stamps follow the sample count: jittery observations move nothing, a steady
// drift past the threshold moves the anchor once, a hole skips its frames.
#include "sonotap/buffer_stamper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavro::sonotap {
namespace {

constexpr int kRate = 48000;

int64_t samples_of(double seconds) { return std::llround(seconds * kRate); }

TEST(BufferStamperTest, JitterDoesNotMoveTheStamps) {
  BufferStamper stamper(kRate);
  const double start = 1000.0;
  int64_t previous = -1;
  for (int k = 0; k < 500; ++k) {
    // Callbacks arrive up to 15 ms late, at random-looking times.
    const double jitter = 0.015 * std::fabs(std::sin(k * 12.9898));
    const double t = stamper.stamp(480, start + k * 0.01 + jitter);
    const int64_t position = samples_of(t);
    if (previous >= 0) {
      EXPECT_EQ(position - previous, 480) << "buffer " << k;
    }
    previous = position;
  }
  EXPECT_EQ(stamper.reanchors(), 0);
}

TEST(BufferStamperTest, StampsLieOnTheSampleGrid) {
  BufferStamper stamper(kRate);
  const double t = stamper.stamp(480, 1234.567890123);
  EXPECT_NEAR(t * kRate, std::round(t * kRate), 1e-3);
}

TEST(BufferStamperTest, DriftPastTheThresholdReanchorsOnce) {
  BufferStamper stamper(kRate, 0.02, 50);
  // The device delivers 480 frames every 10.1 ms: it runs 1% slow.
  double last = 0;
  for (int k = 0; k < 400; ++k) last = stamper.stamp(480, 500.0 + k * 0.0101);
  EXPECT_GE(stamper.reanchors(), 1);
  // After re-anchoring the stamps are back near the observed times.
  EXPECT_NEAR(last, 500.0 + 399 * 0.0101, 0.03);
}

TEST(BufferStamperTest, SkippedFramesAdvanceTheCount) {
  BufferStamper stamper(kRate);
  const double first = stamper.stamp(480, 10.0);
  stamper.skip(960);
  const double next = stamper.stamp(480, 10.03);
  EXPECT_EQ(samples_of(next) - samples_of(first), 1440);
}

}  // namespace
}  // namespace kavro::sonotap
