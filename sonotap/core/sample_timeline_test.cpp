// sonotap/core/sample_timeline_test.cpp
#include "sonotap/core/sample_timeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavro::sonotap {
namespace {

TEST(SampleTimelineTest, PinnedRunMeasuresFromTheAnchor) {
  SampleTimeline t(48000, 0);
  t.begin_run(96000, 1000.0);
  EXPECT_EQ(t.position(1000.5), 120000);
  EXPECT_EQ(t.position(1000.25), 108000);
  EXPECT_EQ(t.position(999.9), 96000);  // before the anchor: the run's start
  EXPECT_EQ(t.anchor_seconds(), 1000.0);
}

TEST(SampleTimelineTest, UnpinnedRunStartsAtItsFirstBuffer) {
  SampleTimeline t(48000, 0);
  t.begin_run(4800, std::nullopt);
  EXPECT_EQ(t.position(50.0), 4800);
  EXPECT_EQ(t.position(50.01), 4800 + 480);
  EXPECT_EQ(t.position(49.0), 4800);
}

TEST(SampleTimelineTest, RoundsHalfAwayFromZero) {
  SampleTimeline t(2, 0);  // a rate at which half samples are exact in binary
  t.begin_run(0, 1.0);
  EXPECT_EQ(t.position(2.25), 3);  // 2.5 samples
  EXPECT_EQ(t.position(2.0), 2);
  EXPECT_EQ(t.position(1.75), 2);  // 1.5 samples
}

TEST(SampleTimelineTest, TimesNotAboveZeroGiveNoPosition) {
  SampleTimeline t(48000, 0);
  EXPECT_EQ(t.position(0.0), std::nullopt);
  EXPECT_EQ(t.position(-1.0), std::nullopt);
  EXPECT_EQ(t.position(std::nan("")), std::nullopt);
  EXPECT_EQ(t.anchor_seconds(), std::nullopt);  // nothing changed
  EXPECT_EQ(t.position(7.0), 0);
}

TEST(SampleTimelineTest, BeginRunClearsTheAnchor) {
  SampleTimeline t(48000, 0);
  t.begin_run(0, 10.0);
  EXPECT_EQ(t.position(11.0), 48000);
  t.begin_run(48000, 20.0);
  EXPECT_EQ(t.anchor_seconds(), std::nullopt);
  EXPECT_EQ(t.pinned_anchor_seconds(), 20.0);
  EXPECT_EQ(t.position(20.5), 72000);
}

}  // namespace
}  // namespace kavro::sonotap
