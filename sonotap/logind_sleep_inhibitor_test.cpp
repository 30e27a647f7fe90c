// sonotap/logind_sleep_inhibitor_test.cpp
// logind's lock as sonotap takes and gives it back, against a fake login1 on
// a private bus (named as the system bus in this process's environment): a
// take stopped at the moment logind hands the lock out never leaves it held
// once released.
#include "sonotap/logind_sleep_inhibitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/dbus_session.h"
#include "testing/fake_login1.h"
#include "testing/require_tools.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using Inhibitors = std::vector<testing::FakeLogin1::Inhibitor>;

// A pause or a stop that comes just as logind's answer arrives: before the
// take has read it, while it does, or just after. Each round stops a take
// some microseconds after logind handed the lock out, then releases; the
// lock must come back every time, as it does when the take was not stopped.
// (The moment that went wrong is narrow, a few microseconds where the answer
// has come and the take has not yet read it; it fell 170 to 320 µs after the
// grant here, at times later, and moves from round to round: so many sweeps
// over the first half millisecond.)
TEST(LogindSleepInhibitorTest, ATakeStoppedAsTheLockIsGrantedLeavesNothingHeld) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  testing::TempDir dir;
  auto bus = testing::PrivateSessionBus::start(dir / "system-bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  auto login1 = testing::FakeLogin1::start((*bus)->address());
  ASSERT_TRUE(login1.ok()) << login1.error();
  testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());

  LogindSleepInhibitor logind;
  // Each round a stop this many microseconds later, from 0 to 499 in turn,
  // in six sweeps.
  constexpr size_t kStops = 500;
  constexpr size_t kRounds = 6 * kStops;
  for (size_t round = 0; round < kRounds; ++round) {
    std::stop_source stop;
    Status taken = Status::Ok();
    std::thread taker([&] { taken = logind.take(stop.get_token()); });
    // logind has handed the lock out; its answer is on its way.
    const bool granted = (*login1)->wait_for_count(round + 1);
    const auto after = std::chrono::microseconds(round * 37 % kStops);
    for (auto until = std::chrono::steady_clock::now() + after;
         std::chrono::steady_clock::now() < until;) {
    }
    stop.request_stop();
    taker.join();
    ASSERT_TRUE(granted) << "round " << round << ": " << taken.message();
    EXPECT_TRUE(taken.ok() || taken.message() == "logind: abandoned") << taken.message();
    logind.release();
    ASSERT_TRUE((*login1)->wait_released(round))
        << "round " << round << ", stopped " << after.count() << " µs after the grant ("
        << (taken.ok() ? "taken" : taken.message()) << ")";
  }
  // Nothing was asked twice, and the lock is still there to be had.
  EXPECT_EQ((*login1)->inhibitors().size(), kRounds);
  ASSERT_TRUE(logind.take({}).ok());
  Inhibitors all = (*login1)->inhibitors();
  ASSERT_EQ(all.size(), kRounds + 1);
  EXPECT_FALSE(all.back().released);
  logind.close();
  EXPECT_TRUE((*login1)->wait_released(kRounds));
}

}  // namespace
}  // namespace kavro::sonotap
