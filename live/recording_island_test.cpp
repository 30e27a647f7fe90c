// live/recording_island_test.cpp
// The island's easing and animation on a fake step clock (no sleeping), the
// newest animation winning, the placement on a monitor, and the expand
// request without an island.
#include "live/recording_island.h"

#include <gtest/gtest.h>

#include "testing/fake_app.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

using namespace std::chrono_literals;

TEST(IslandEasing, Table) {
  struct Case {
    bool expanding;
    double t;
    double e;
  };
  const std::vector<Case> cases = {
      {true, 0.0, 0.0},      {true, 0.5, 0.96875}, {true, 1.0, 1.0},      {true, 2.0, 1.0},
      {true, 0.1, 0.40951},  {false, 0.0, 0.0},    {false, 0.25, 0.0625}, {false, 0.5, 0.5},
      {false, 0.75, 0.9375}, {false, 1.0, 1.0},    {false, 1.5, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(island_eased_fraction(c.expanding, c.t), c.e, 1e-9)
        << (c.expanding ? "expanding " : "collapsing ") << c.t;
  }
}

// The position is in logical points: a 1920-point-wide monitor gives (1920 - 280) / 2 = 820,
// whether it is 1920 pixels at scale 1 or 3840 at scale 2. The monitor's origin is added, so the
// third case is 1920 + 500 = 2420 and 200 + 4 = 204.
TEST(IslandPlacement, TopCentreOfThePrimaryMonitorInLogicalPoints) {
  EXPECT_EQ(island_position({{0, 0, 1920, 1080}, 1.0}), (framework::WindowPosition{820, 4}));
  EXPECT_EQ(island_position({{0, 0, 3840, 2160}, 2.0}), (framework::WindowPosition{820, 4}));
  EXPECT_EQ(island_position({{1920, 200, 1280, 1024}, 1.0}),
            (framework::WindowPosition{2420, 204}));
}

class IslandAnimationTest : public ::testing::Test {
 protected:
  // Sleeping only advances the fake clock and then calls on_step_, so a test can act between
  // steps. Started animations are queued rather than run, so each test chooses when and in what
  // order they run.
  IslandAnimationTest()
      : app_(dir_.path()),
        island_(RecordingIslandServices{
            .apply_material = {},
            .clock = clock_,
            .sleep =
                [this](std::chrono::milliseconds d) {
                  clock_.advance(d);
                  if (on_step_) on_step_();
                },
            .start_animation = [this](std::function<void()> run) { queued_.push_back(run); }}) {}

  // The heights the island was given, in order.
  std::vector<int> heights() {
    std::vector<int> out;
    // The fake app's journal logs every window call. Only the island's set_size lines with width
    // 280 are read here, and the test's own initial size is among them.
    for (const std::string& line : app_.journal()) {
      const std::string prefix = "recording-island: set_size 280x";
      if (line.rfind(prefix, 0) == 0) out.push_back(std::stoi(line.substr(prefix.size())));
    }
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::FakeApp app_;
  std::function<void()> on_step_;
  std::vector<std::function<void()>> queued_;
  // Declared last so that it is built after clock_, on_step_ and queued_, which its services refer
  // to.
  RecordingIsland island_;
};

TEST_F(IslandAnimationTest, ExpandEasesOutToTheTargetInTenMillisecondSteps) {
  // expand only acts on an existing island, so each animation test creates one at the collapsed
  // height first.
  ASSERT_TRUE(app_.add_window(kRecordingIslandLabel).set_size({280, 44}).ok());
  island_.expand(app_, true);
  ASSERT_EQ(queued_.size(), 1u);
  queued_[0]();
  const std::vector<int> h = heights();
  // 280x44 set by the test, then one step at 0 ms and every 10 ms until 360 ms.
  ASSERT_EQ(h.size(), 1u + 37u);
  EXPECT_EQ(h[1], 44);
  // The second step is at 10 ms: 44 plus the 436-point span (480 - 44) times the eased fraction.
  EXPECT_EQ(h[2],
            static_cast<int>(std::lround(44 + 436 * island_eased_fraction(true, 10 / 360.0))));
  EXPECT_EQ(h.back(), 480);
  EXPECT_TRUE(std::is_sorted(h.begin(), h.end()));
}

TEST_F(IslandAnimationTest, TheNewestAnimationWinsAndEndsAtItsTarget) {
  ASSERT_TRUE(app_.add_window(kRecordingIslandLabel).set_size({280, 44}).ok());
  island_.expand(app_, true);
  int steps = 0;
  // on_step_ runs after each sleep. The steps at 0, 10, 20, 30 and 40 ms are made, then the fifth
  // sleep starts the collapse and takes generation 2, so the expansion makes no step at 50 ms.
  on_step_ = [&] {
    if (++steps == 5) island_.expand(app_, false);  // within 100 ms
  };
  queued_[0]();
  on_step_ = nullptr;
  const size_t first_steps = heights().size();
  EXPECT_EQ(first_steps, 1u + 5u);  // no step once the generation moved on
  const int reached = heights().back();
  EXPECT_EQ(reached,
            static_cast<int>(std::lround(44 + 436 * island_eased_fraction(true, 40 / 360.0))));
  ASSERT_EQ(queued_.size(), 2u);
  queued_[1]();
  const std::vector<int> h = heights();
  EXPECT_EQ(h[first_steps], reached);  // the collapse starts where the expansion stopped
  EXPECT_EQ(h.back(), 44);
  // Steps at 0, 10, ... 280 ms give 29 sizes.
  EXPECT_EQ(h.size() - first_steps, 29u);  // 0..280 ms
  EXPECT_EQ(island_.generation(), 2u);
}

TEST_F(IslandAnimationTest, ExpandWithoutAnIslandDoesNothing) {
  island_.expand(app_, true);
  EXPECT_TRUE(queued_.empty());
  // With no island, no generation is taken.
  EXPECT_EQ(island_.generation(), 0u);
}

TEST_F(IslandAnimationTest, HideMainWithoutASessionShowsNoIsland) {
  app_.add_window(kMainWindowLabel);
  island_.hide_main(app_, false);
  // Window work is carried to the main queue, so it must be drained before the journal is read.
  app_.main_queue().run_all();
  EXPECT_EQ(app_.journal(), (std::vector<std::string>{"main: hide"}));
  EXPECT_FALSE(RecordingIsland::main_window_visible(app_));
}

}  // namespace
}  // namespace kavro::live
