// sonotap/sonotap_sleep_test.cpp
// The real sonotap keeps the machine from idle sleep while it captures: a
// logind idle inhibitor taken from a fake login1 on a private system bus, released on
// pause, taken again on resume and released at the stop. Without logind the
// capture records all the same and says once why the machine may sleep.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "sonotap/sonotap_test_support.h"
#include "testing/dbus_session.h"
#include "testing/fake_login1.h"
#include "testing/require_tools.h"

namespace kavro::sonotap::test {
namespace {

using Inhibitors = std::vector<testing::FakeLogin1::Inhibitor>;

constexpr const char* kNoLogindLine = "sonotap: cannot keep the machine awake during the capture";

size_t count_lines_with(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void signal_and_wait(testing::SonotapProcess& process, int sig, const char* event) {
  ASSERT_TRUE(process.signal(sig).ok());
  ASSERT_TRUE(process.wait_for_event(event, kEventWait).has_value())
      << event << ": " << process.stderr_text();
}

void stop_and_expect_recorded(CaptureRun& run) {
  ASSERT_TRUE(run.wait_for_frames(0, 10));
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0) << run.process->stderr_text();
  const std::vector<Json> events = run.process->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "stopped");
  const WavFacts raw = inspect_wav(run.out / "mic_raw.wav");
  EXPECT_TRUE(raw.header_valid);
  EXPECT_GT(raw.frames, 0u);
  EXPECT_TRUE(fs::exists(run.out / "tracks.json"));
}

TEST(SonotapSleepTest, HoldsAnInhibitorWhileCapturingAndNotWhilePaused) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  testing::TempDir dir;
  auto bus = testing::PrivateSessionBus::start(dir / "system-bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  auto login1 = testing::FakeLogin1::start((*bus)->address());
  ASSERT_TRUE(login1.ok()) << login1.error();

  CaptureRun run;
  run.start({"--aec"},
            {{"SONOTAP_INPUT", "synthetic"}, {"DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address()}});
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
      << run.process->stderr_text();
  Inhibitors taken = (*login1)->inhibitors();
  ASSERT_EQ(taken.size(), 1u);
  // Idle sleep only: a suspend the user asks for is not refused.
  EXPECT_EQ(taken[0].what, "idle");
  EXPECT_EQ(taken[0].who, "Kavro");
  EXPECT_EQ(taken[0].why, "Kavro is recording.");
  EXPECT_EQ(taken[0].mode, "block");
  EXPECT_FALSE(taken[0].released);

  signal_and_wait(*run.process, SIGUSR1, "paused");
  EXPECT_TRUE((*login1)->wait_until([](const Inhibitors& t) { return t[0].released; }));
  signal_and_wait(*run.process, SIGUSR2, "resumed");
  taken = (*login1)->inhibitors();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_FALSE(taken[1].released);
  EXPECT_EQ(taken[1].why, taken[0].why);
  EXPECT_EQ(taken[1].what, "idle");
  EXPECT_EQ(taken[1].mode, "block");

  stop_and_expect_recorded(run);
  EXPECT_TRUE((*login1)->wait_until([](const Inhibitors& t) {
    return std::all_of(t.begin(), t.end(), [](auto& i) { return i.released; });
  }));
  EXPECT_EQ((*login1)->inhibitors().size(), 2u);
  EXPECT_EQ(count_lines_with(run.process->stderr_text(), kNoLogindLine), 0u);
}

TEST(SonotapSleepTest, RecordsWithoutLogindAndSaysSoOnce) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  testing::TempDir dir;
  auto bus = testing::PrivateSessionBus::start(dir / "system-bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"a system bus without logind", (*bus)->address()},
      {"no system bus", "unix:path=" + (dir / "no-such-bus").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRun run;
    run.start({"--aec"}, {{"SONOTAP_INPUT", "synthetic"}, {"DBUS_SYSTEM_BUS_ADDRESS", c.address}});
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    // The resume tries again, and says nothing more.
    signal_and_wait(*run.process, SIGUSR1, "paused");
    signal_and_wait(*run.process, SIGUSR2, "resumed");
    stop_and_expect_recorded(run);
    EXPECT_EQ(count_lines_with(run.process->stderr_text(), kNoLogindLine), 1u)
        << run.process->stderr_text();
  }
}

}  // namespace
}  // namespace kavro::sonotap::test
