// sonotap/sleep_prevention_test.cpp
#include "sonotap/sleep_prevention.h"

#include <gtest/gtest.h>

#include "sonotap/fake_sleep_inhibitor.h"

namespace kavro::sonotap {
namespace {

struct Held {
  FakeSleepInhibitor* logind;
  FakeSleepInhibitor* desktop;
  std::vector<std::string> lines;
  std::unique_ptr<SleepPrevention> awake;

  Held() {
    auto l = std::make_unique<FakeSleepInhibitor>();
    auto d = std::make_unique<FakeSleepInhibitor>();
    logind = l.get();
    desktop = d.get();
    std::vector<std::unique_ptr<SleepInhibitor>> all;
    all.push_back(std::move(l));
    all.push_back(std::move(d));
    awake = std::make_unique<SleepPrevention>(
        std::move(all), [this](const std::string& line) { lines.push_back(line); });
  }
};

TEST(SleepPreventionTest, OneLineNamesEveryLockNotTakenAndTheOthersAreHeld) {
  Held h;
  h.logind->answer(Unavailable("logind: system bus: gone"));
  h.desktop->answer(Unavailable("desktop: session bus: gone"));
  h.awake->begin();
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0],
            "cannot keep the machine awake during the capture (logind: system bus: gone; desktop: "
            "session bus: gone); it may sleep; recording anyway");

  // A pause and a resume: the failing lock is asked again, the line not said again.
  h.logind->answer(Status::Ok());
  h.awake->end();
  h.awake->begin();
  EXPECT_TRUE(h.logind->held());
  EXPECT_FALSE(h.desktop->held());
  EXPECT_EQ(h.desktop->takes(), 2);
  EXPECT_EQ(h.lines.size(), 1u);
}

// A lock first refused on a resume is reported then, once.
TEST(SleepPreventionTest, AFailureFirstSeenOnAResumeIsReportedThen) {
  Held h;
  h.awake->begin();
  EXPECT_TRUE(h.logind->held());
  EXPECT_TRUE(h.desktop->held());
  h.awake->end();
  EXPECT_FALSE(h.logind->held());
  EXPECT_FALSE(h.desktop->held());
  EXPECT_TRUE(h.lines.empty());

  h.desktop->answer(Unavailable("desktop: org.gnome.SessionManager: not running"));
  for (int resume = 0; resume < 2; ++resume) {
    h.awake->begin();
    h.awake->end();
  }
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_NE(h.lines[0].find("(desktop: org.gnome.SessionManager: not running)"),
            std::string::npos)
      << h.lines[0];
}

}  // namespace
}  // namespace kavro::sonotap
