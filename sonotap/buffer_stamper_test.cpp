// sonotap/buffer_stamper_test.cpp
// Stamps follow the sample count: a stream whose first readings are wrong is
// held until they settle and then starts at its true time without a hole;
// jittery observations move nothing; a steady drift past the threshold moves
// the anchor; a hole skips exactly its frames.
#include "sonotap/buffer_stamper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kavro::sonotap {
namespace {

constexpr int kRate = 48000;

int64_t samples_of(double seconds) { return std::llround(seconds * kRate); }

// Plays the stream's part: observes each buffer, holds it while the stamper
// has not settled, and hands on everything held once it has.
struct StreamUnderTest {
  struct Delivered {
    int64_t index;
    int64_t frames;
    double stamp;
    int buffers_observed;  // how many buffers had been read when it went on
  };
  BufferStamper stamper{kRate};
  std::vector<std::pair<int64_t, int64_t>> held;  // index, frames
  std::vector<Delivered> out;
  int observed = 0;

  void buffer(int64_t frames, double observed_seconds,
              std::optional<double> read_seconds = std::nullopt) {
    held.emplace_back(stamper.observe(frames, observed_seconds, read_seconds), frames);
    ++observed;
    if (!stamper.settled()) return;
    for (auto [index, n] : held) out.push_back({index, n, stamper.stamp_of(index), observed});
    held.clear();
  }
};

// Reading errors the way the sound server gives them for a stream whose data
// starts late: the first readings make the audio `error` seconds too old;
// once fresh timing came (after `stale` buffers) the error shrinks by a
// buffer's length per buffer, and then only jitter remains.
struct StartCase {
  std::string name;
  double error;  // how much too large the first latency readings are
  int stale;     // buffers read before the fresh timing arrives
  int hole_at;   // the buffer before which the source reports a hole; -1 for none
  int64_t hole_frames;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StreamStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StreamStartTest, StartsAtItsTrueTimeWithoutAHole) {
  const StartCase& c = GetParam();
  StreamUnderTest stream;
  const double truth = 1000.0;  // the host time of the stream's first frame
  const int64_t frames = 960;   // 20 ms buffers
  int64_t index = 0;
  double error = c.error;
  for (int k = 0; k < 500; ++k) {
    if (k == c.stale) stream.stamper.timing_refreshed();
    if (k == c.hole_at) {
      stream.stamper.skip(c.hole_frames);
      index += c.hole_frames;
    }
    if (k > c.stale) error = std::max(0.0, error - 0.02);
    const double jitter = 0.0005 * std::sin(k * 12.9898);
    stream.buffer(frames, truth + static_cast<double>(index) / kRate - error + jitter);
    index += frames;
  }
  ASSERT_EQ(stream.out.size(), 500u);
  EXPECT_NEAR(stream.out.front().stamp, truth, 0.002);
  // Held no longer than the wrong readings lasted, plus the settling buffers.
  EXPECT_LE(stream.out.front().buffers_observed, c.stale + 1 + std::lround(c.error / 0.02) + 6);
  for (size_t i = 1; i < stream.out.size(); ++i) {
    const auto& previous = stream.out[i - 1];
    const int64_t hole = static_cast<int>(i) == c.hole_at ? c.hole_frames : 0;
    ASSERT_EQ(samples_of(stream.out[i].stamp) - samples_of(previous.stamp), previous.frames + hole)
        << "buffer " << i;
  }
  EXPECT_EQ(stream.stamper.reanchors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Readings, StreamStartTest,
                         ::testing::Values(StartCase{"FirstReadingTooLargeBy400ms", 0.4, 1, -1, 0},
                                           StartCase{"FirstReadingTooLargeBy700ms", 0.7, 1, -1, 0},
                                           StartCase{"FreshTimingTakesTwoBuffers", 0.7, 2, -1, 0},
                                           StartCase{"ReadingCorrect", 0.0, 1, -1, 0},
                                           StartCase{"HoleWhileHeld", 0.4, 1, 10, 4800},
                                           StartCase{"HoleAfterTheStart", 0.4, 1, 200, 2400},
                                           StartCase{"HoleAndCorrectReading", 0.0, 1, 100, 960}),
                         [](const auto& info) { return info.param.name; });

TEST(BufferStamperTest, WithoutFreshTimingTheAnchorIsSetAfterTheLongestHold) {
  StreamUnderTest stream;
  for (int k = 0; k < 100; ++k) stream.buffer(960, 50.0 + k * 0.02);
  ASSERT_EQ(stream.out.size(), 100u);
  // 1.5 s of 20 ms buffers.
  EXPECT_EQ(stream.out.front().buffers_observed, 75);
  EXPECT_NEAR(stream.out.front().stamp, 50.0, 1e-4);
}

TEST(BufferStamperTest, JitterDoesNotMoveTheStamps) {
  StreamUnderTest stream;
  stream.stamper.timing_refreshed();
  const double start = 1000.0;
  for (int k = 0; k < 500; ++k) {
    // Callbacks arrive up to 15 ms late, at random-looking times.
    const double jitter = 0.015 * std::fabs(std::sin(k * 12.9898));
    stream.buffer(480, start + k * 0.01 + jitter);
  }
  ASSERT_EQ(stream.out.size(), 500u);
  for (size_t i = 1; i < stream.out.size(); ++i) {
    EXPECT_EQ(samples_of(stream.out[i].stamp) - samples_of(stream.out[i - 1].stamp), 480)
        << "buffer " << i;
  }
  EXPECT_NEAR(stream.out.front().stamp, start, 0.015);
  EXPECT_EQ(stream.stamper.reanchors(), 0);
}

// A client starved of CPU reads what came meanwhile in one burst, all the
// readings of a burst taken at one moment, while a wrong first reading still
// creeps back at the pace of real time: a burst's readings agree with each
// other, yet the stream starts at its true time, without a hole and without
// moving its anchor later.
TEST(BufferStamperTest, ReadingsOfOneMomentDoNotSetTheAnchor) {
  StreamUnderTest stream;
  stream.stamper.timing_refreshed();
  const double truth = 1000.0;
  for (int k = 0; k < 300; ++k) {
    // Ten 20 ms buffers read together at the end of every 200 ms.
    const double read = truth + (k / 10 + 1) * 0.2;
    const double error = std::max(0.0, 0.5 - (read - truth));
    stream.buffer(960, truth + k * 0.02 - error, read);
  }
  ASSERT_EQ(stream.out.size(), 300u);
  EXPECT_NEAR(stream.out.front().stamp, truth, 0.002);
  for (size_t i = 1; i < stream.out.size(); ++i) {
    ASSERT_EQ(samples_of(stream.out[i].stamp) - samples_of(stream.out[i - 1].stamp), 960)
        << "buffer " << i;
  }
  EXPECT_EQ(stream.stamper.reanchors(), 0);
}

TEST(BufferStamperTest, SlowWanderOfTheReadingsMovesNothing) {
  StreamUnderTest stream;
  stream.stamper.timing_refreshed();
  // Settled PulseAudio readings stray some 20 ms from their mean over seconds.
  for (int k = 0; k < 1500; ++k) {
    stream.buffer(960, 200.0 + k * 0.02 + 0.025 * std::sin(2 * M_PI * k / 500.0));
  }
  ASSERT_EQ(stream.out.size(), 1500u);
  for (size_t i = 1; i < stream.out.size(); ++i) {
    ASSERT_EQ(samples_of(stream.out[i].stamp) - samples_of(stream.out[i - 1].stamp), 960)
        << "buffer " << i;
  }
  EXPECT_EQ(stream.stamper.reanchors(), 0);
}

TEST(BufferStamperTest, StampsLieOnTheSampleGrid) {
  BufferStamper stamper(kRate);
  stamper.timing_refreshed();
  const int64_t at = stamper.observe(480, 1234.567890123);
  stamper.settle_now();
  ASSERT_TRUE(stamper.settled());
  const double t = stamper.stamp_of(at);
  EXPECT_NEAR(t * kRate, std::round(t * kRate), 1e-3);
}

TEST(BufferStamperTest, DriftPastTheThresholdFollowsTheDevice) {
  StreamUnderTest stream;
  stream.stamper.timing_refreshed();
  // The device delivers 480 frames every 10.1 ms: it runs 1% slow.
  for (int k = 0; k < 1000; ++k) stream.buffer(480, 500.0 + k * 0.0101);
  ASSERT_EQ(stream.out.size(), 1000u);
  EXPECT_GE(stream.stamper.reanchors(), 1);
  // After re-anchoring the stamps are back near the observed times.
  EXPECT_NEAR(stream.out.back().stamp, 500.0 + 999 * 0.0101, 0.06);
}

TEST(BufferStamperTest, SettleNowWithoutObservationsSetsNothing) {
  BufferStamper stamper(kRate);
  stamper.settle_now();
  EXPECT_FALSE(stamper.settled());
}

}  // namespace
}  // namespace kavro::sonotap
