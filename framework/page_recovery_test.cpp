// framework/page_recovery_test.cpp
// When a window's page process ends: reloads, and no loop of them, on fake
// time.
#include "framework/page_recovery.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fake_clock.h"

namespace kavro::framework {
namespace {

using namespace std::chrono_literals;
using Step = PageRecoveryStep;

TEST(PageRecovery, ReloadsUnlessThePageEndedAgainWithinTheQuietSpell) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> ends_after;  // each end, after the one before
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one end", {0ms}, {Step::kReload}},
      {"ends far apart", {0ms, 30s, 31s}, {Step::kReload, Step::kReload, Step::kReload}},
      {"a second end soon after", {0ms, 2s}, {Step::kReload, Step::kLeaveBlank}},
      {"a third end soon after the second",
       {0ms, 2s, 2s},
       {Step::kReload, Step::kLeaveBlank, Step::kLeaveBlank}},
      // The spell counts from the last reload, not from the end left blank.
      {"an end after the spell",
       {0ms, 20s, 10s},
       {Step::kReload, Step::kLeaveBlank, Step::kReload}},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    clock.advance(1h);
    PageRecovery recovery(clock);
    std::vector<Step> steps;
    for (auto after : c.ends_after) {
      clock.advance(after);
      steps.push_back(recovery.page_process_ended());
    }
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

TEST(PageRecovery, AUsersActionReloadsAPageLeftBlankOnce) {
  testing::FakeClock clock;
  PageRecovery recovery(clock);
  EXPECT_FALSE(recovery.reload_on_user_action());  // a live page is not reloaded
  EXPECT_EQ(recovery.page_process_ended(), Step::kReload);
  EXPECT_FALSE(recovery.reload_on_user_action());
  clock.advance(1s);
  EXPECT_EQ(recovery.page_process_ended(), Step::kLeaveBlank);
  EXPECT_TRUE(recovery.reload_on_user_action());
  EXPECT_FALSE(recovery.reload_on_user_action());
  // That reload was the last one: an end right after it is left blank.
  clock.advance(1s);
  EXPECT_EQ(recovery.page_process_ended(), Step::kLeaveBlank);
}

}  // namespace
}  // namespace kavro::framework
