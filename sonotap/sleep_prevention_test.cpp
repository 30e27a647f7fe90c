// sonotap/sleep_prevention_test.cpp
#include "sonotap/sleep_prevention.h"

#include <gtest/gtest.h>

#include "sonotap/fake_sleep_inhibitor.h"
#include "testing/eventually.h"

namespace kavro::sonotap {
namespace {

constexpr char kDesktopAbsent[] =
    "desktop: org.gnome.SessionManager: not running, org.freedesktop.PowerManagement: not running";
constexpr char kNoLogind[] =
    "logind: system bus: the bus at unix:path=/run/dbus/system_bus_socket did not answer within "
    "5 s";

struct Held {
  FakeSleepInhibitor* logind;
  FakeSleepInhibitor* desktop;
  std::mutex mu;
  std::vector<std::string> said;  // guarded by mu
  std::unique_ptr<SleepPrevention> awake;

  Held() {
    auto l = std::make_unique<FakeSleepInhibitor>("logind");
    auto d = std::make_unique<FakeSleepInhibitor>("desktop");
    logind = l.get();
    desktop = d.get();
    std::vector<std::unique_ptr<SleepInhibitor>> all;
    all.push_back(std::move(l));
    all.push_back(std::move(d));
    awake = std::make_unique<SleepPrevention>(std::move(all), [this](const std::string& line) {
      std::lock_guard lock(mu);
      said.push_back(line);
    });
  }
  std::vector<std::string> lines() {
    awake->settle();
    std::lock_guard lock(mu);
    return said;
  }
};

// What the one line says, by which locks could be had: the machine may sleep
// only when none is held; otherwise only the locks not taken are named.
TEST(SleepPreventionTest, TheLineSaysTheMachineMaySleepOnlyWhenNoLockIsHeld) {
  struct Case {
    const char* name;
    Status logind;
    Status desktop;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"both held", Status::Ok(), Status::Ok(), {}},
      {"a desktop without GNOME or KDE", Status::Ok(), Unavailable(kDesktopAbsent),
       {std::string("keeping the machine awake with the lock of logind; not taken: ") +
        kDesktopAbsent}},
      {"a system bus that does not answer", Unavailable(kNoLogind), Status::Ok(),
       {std::string("keeping the machine awake with the lock of desktop; not taken: ") +
        kNoLogind}},
      {"neither", Unavailable(kNoLogind), Unavailable(kDesktopAbsent),
       {std::string("cannot keep the machine awake during the capture (") + kNoLogind + "; " +
        kDesktopAbsent + "); it may sleep; recording anyway"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    h.logind->answer(c.logind);
    h.desktop->answer(c.desktop);
    // A pause and a resume: the failing lock is asked again, nothing said again.
    for (int resume = 0; resume < 2; ++resume) {
      h.awake->begin();
      EXPECT_EQ(h.lines(), c.said);
      EXPECT_EQ(h.logind->held(), c.logind.ok());
      EXPECT_EQ(h.desktop->held(), c.desktop.ok());
      h.awake->end();
      h.awake->settle();
      EXPECT_FALSE(h.logind->held());
      EXPECT_FALSE(h.desktop->held());
    }
    EXPECT_EQ(h.logind->takes(), 2);
    EXPECT_EQ(h.desktop->takes(), 2);
  }
}

// A lock lost on a resume, after a line that named only it: now the machine
// may sleep, and that is said once.
TEST(SleepPreventionTest, LosingTheLastLockIsSaidOnceMore) {
  Held h;
  h.desktop->answer(Unavailable(kDesktopAbsent));
  // Each begin() carried out before its end(), which would abandon it.
  auto capture_and_pause = [&] {
    h.awake->begin();
    h.awake->settle();
    h.awake->end();
  };
  capture_and_pause();
  h.logind->answer(Unavailable(kNoLogind));
  for (int resume = 0; resume < 2; ++resume) capture_and_pause();
  // And one lock back again says nothing more.
  h.logind->answer(Status::Ok());
  h.awake->begin();
  const std::vector<std::string> said = h.lines();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind("keeping the machine awake with the lock of logind; not taken: ", 0), 0u)
      << said[0];
  EXPECT_EQ(said[1].rfind("cannot keep the machine awake during the capture (logind: ", 0), 0u)
      << said[1];
  EXPECT_TRUE(h.logind->held());
}

// A bus that never answers holds up nothing: begin() returns at once, and
// end() abandons the take under way, releases what is held and reports no
// failure for the lock given up.
TEST(SleepPreventionTest, EndAbandonsATakeThatWaitsOnABus) {
  Held h;
  h.desktop->hang();
  h.awake->begin();
  // Each lock is taken on its own worker: logind's may come after the
  // desktop's take began to wait.
  ASSERT_TRUE(testing::eventually([&] { return h.desktop->waiting(); }));
  ASSERT_TRUE(testing::eventually([&] { return h.logind->held(); }));
  h.awake->end();
  h.awake->settle();
  EXPECT_FALSE(h.desktop->waiting());
  EXPECT_FALSE(h.logind->held());
  EXPECT_FALSE(h.desktop->held());
  EXPECT_TRUE(h.lines().empty());
  // The destructor, too, ends a take under way rather than wait for it.
  h.awake->begin();
  ASSERT_TRUE(testing::eventually([&] { return h.desktop->waiting(); }));
  h.awake.reset();
}

}  // namespace
}  // namespace kavro::sonotap
