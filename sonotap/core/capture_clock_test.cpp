// sonotap/core/capture_clock_test.cpp
#include "sonotap/core/capture_clock.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace kavro::sonotap {
namespace {

using std::chrono::milliseconds;

TEST(ActiveClockTest, PausedTimeDoesNotCount) {
  kavro::testing::FakeClock fake;
  ActiveClock clock(fake);
  fake.advance(milliseconds(4000));
  clock.pause();
  fake.advance(milliseconds(3000));
  clock.resume();
  fake.advance(milliseconds(3000));
  EXPECT_EQ(clock.elapsed_ms(), 7000u);
}

TEST(ActiveClockTest, StandsStillWhilePaused) {
  kavro::testing::FakeClock fake;
  ActiveClock clock(fake);
  fake.advance(milliseconds(1500));
  clock.pause();
  clock.pause();  // a second pause changes nothing
  EXPECT_TRUE(clock.paused());
  fake.advance(milliseconds(800));
  EXPECT_EQ(clock.elapsed_ms(), 1500u);
  fake.advance(milliseconds(800));
  EXPECT_EQ(clock.elapsed_ms(), 1500u);
  clock.resume();
  clock.resume();  // nothing to end
  fake.advance(milliseconds(10));
  EXPECT_EQ(clock.elapsed_ms(), 1510u);
}

TEST(LevelStateTest, TakeReturnsThePeaksAndClearsThem) {
  LevelState levels;
  levels.record(0, std::vector<float>{0.1f, -0.2f});
  levels.record(0, std::vector<float>{0.5f, 0.3f});
  EXPECT_EQ(levels.take(), std::make_pair(0.5f, 0.0f));
  EXPECT_EQ(levels.take(), std::make_pair(0.0f, 0.0f));
  levels.record(1, std::vector<float>{-0.8f});
  levels.record(1, std::vector<float>{});
  EXPECT_EQ(levels.take(), std::make_pair(0.0f, 0.8f));
}

}  // namespace
}  // namespace kavro::sonotap
