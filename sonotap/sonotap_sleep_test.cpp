// sonotap/sonotap_sleep_test.cpp
// The real sonotap keeps the machine from idle sleep while it captures: it
// holds logind's idle lock (a fake login1 on a private system bus) and the
// desktop's own lock on automatic suspend (GNOME's session manager or KDE's
// power management, fakes on a private session bus), lets both go on pause,
// takes them again on resume and lets them go at the stop. Where a lock
// cannot be had the capture records all the same and says so once: which
// locks it lacks while another is held, that the machine may sleep only when
// none is. A bus that takes the connection and never answers holds up
// neither the start nor the stop. A desktop service that answers late is
// never left with a lock that sonotap cannot give back: a lock granted after
// the limit is held while the capture runs and given back with its cookie
// at the pause or the stop, before sonotap leaves the bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include "sonotap/sonotap_test_support.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/fake_desktop_inhibitor.h"
#include "testing/fake_login1.h"
#include "testing/require_tools.h"
#include "testing/silent_bus.h"

namespace kavro::sonotap::test {
namespace {

using Inhibitors = std::vector<testing::FakeLogin1::Inhibitor>;
using Desktop = testing::FakeDesktopInhibitor;

constexpr const char* kNoLockLine = "sonotap: cannot keep the machine awake during the capture";
constexpr const char* kSomeLocksLine = "sonotap: keeping the machine awake with the lock of ";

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

// A private bus in `folder`, or a test failure.
std::unique_ptr<testing::PrivateSessionBus> start_bus(const fs::path& folder) {
  auto bus = testing::PrivateSessionBus::start(folder);
  EXPECT_TRUE(bus.ok()) << bus.error();
  return bus.ok() ? std::move(bus).value() : nullptr;
}

std::string no_bus_at(const fs::path& path) { return "unix:path=" + path.string(); }

bool all_released(const std::vector<Desktop::Inhibition>& taken) {
  return std::all_of(taken.begin(), taken.end(), [](auto& i) { return i.released; });
}

// Released with its cookie, each before sonotap left the bus.
bool all_given_back(const std::vector<Desktop::Inhibition>& taken) {
  return std::all_of(taken.begin(), taken.end(),
                     [](auto& i) { return i.released && !i.left_holding; });
}

// Each inhibition as the fake saw it, for a failure's message.
std::string describe(const std::vector<Desktop::Inhibition>& taken) {
  std::string out;
  for (const Desktop::Inhibition& i : taken) {
    out += std::string(i.released ? "released" : "not released") +
           (i.left_holding ? ", its client left holding it" : "") + "; ";
  }
  return out.empty() ? "none" : out;
}

// Waits until sonotap's standard error holds `needle`.
bool wait_for_stderr(testing::SonotapProcess& process, const std::string& needle) {
  return testing::eventually(
      [&] {
        (void)process.events();  // reads what the child wrote meanwhile
        return process.stderr_text().find(needle) != std::string::npos;
      },
      kEventWait);
}

TEST(SonotapSleepTest, HoldsItsLocksWhileCapturingAndNotWhilePaused) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  struct Case {
    const char* desktop;
    Desktop::Service service;
    const char* app;
    uint32_t flags;
  };
  const Case cases[] = {
      // The suspend flag alone: "idle" would also hold off the screen lock.
      {"GNOME", Desktop::kGnomeSession, "kavro-desk", 4},
      {"KDE Plasma", Desktop::kPowerManagement, "Kavro", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    testing::TempDir dir;
    auto system_bus = start_bus(dir / "system-bus");
    auto session_bus = start_bus(dir / "session-bus");
    ASSERT_TRUE(system_bus && session_bus);
    auto login1 = testing::FakeLogin1::start(system_bus->address());
    ASSERT_TRUE(login1.ok()) << login1.error();
    auto desktop = Desktop::start(session_bus->address(), c.service);
    ASSERT_TRUE(desktop.ok()) << desktop.error();

    CaptureRun run;
    run.start({"--aec"}, {{"SONOTAP_INPUT", "synthetic"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", system_bus->address()},
                          {"DBUS_SESSION_BUS_ADDRESS", session_bus->address()}});
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    // Taken in the background: the capture does not wait for the buses.
    ASSERT_TRUE((*login1)->wait_until([](const Inhibitors& t) { return t.size() == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return (*desktop)->inhibitions().size() == 1; }));
    Inhibitors taken = (*login1)->inhibitors();
    ASSERT_EQ(taken.size(), 1u);
    // Idle sleep only: a suspend the user asks for is not refused.
    EXPECT_EQ(taken[0].what, "idle");
    EXPECT_EQ(taken[0].who, "Kavro");
    EXPECT_EQ(taken[0].why, "Kavro is recording.");
    EXPECT_EQ(taken[0].mode, "block");
    EXPECT_FALSE(taken[0].released);
    std::vector<Desktop::Inhibition> held = (*desktop)->inhibitions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].app, c.app);
    EXPECT_EQ(held[0].reason, "Kavro is recording.");
    EXPECT_EQ(held[0].flags, c.flags);
    EXPECT_FALSE(held[0].released);

    signal_and_wait(*run.process, SIGUSR1, "paused");
    EXPECT_TRUE((*login1)->wait_until([](const Inhibitors& t) { return t[0].released; }));
    EXPECT_TRUE(testing::eventually([&] { return all_released((*desktop)->inhibitions()); }));
    signal_and_wait(*run.process, SIGUSR2, "resumed");
    ASSERT_TRUE((*login1)->wait_until([](const Inhibitors& t) { return t.size() == 2; }));
    ASSERT_TRUE(testing::eventually([&] { return (*desktop)->inhibitions().size() == 2; }));
    taken = (*login1)->inhibitors();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_FALSE(taken[1].released);
    EXPECT_EQ(taken[1].what, "idle");
    held = (*desktop)->inhibitions();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_FALSE(held[1].released);
    EXPECT_EQ(held[1].flags, c.flags);

    stop_and_expect_recorded(run);
    EXPECT_TRUE((*login1)->wait_until([](const Inhibitors& t) {
      return std::all_of(t.begin(), t.end(), [](auto& i) { return i.released; });
    }));
    EXPECT_TRUE(testing::eventually([&] { return all_released((*desktop)->inhibitions()); }));
    EXPECT_EQ((*login1)->inhibitors().size(), 2u);
    EXPECT_EQ((*desktop)->inhibitions().size(), 2u);
    EXPECT_EQ(count_lines_with(run.process->stderr_text(), kNoLockLine), 0u)
        << run.process->stderr_text();
  }
}

// What the one line says: while one lock is held it names only the locks
// that could not be taken; that the machine may sleep, only when none is.
TEST(SonotapSleepTest, RecordsWithoutALockAndSaysSoOnce) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  testing::TempDir dir;
  auto with_logind = start_bus(dir / "with-logind");
  auto without_logind = start_bus(dir / "without-logind");
  auto with_gnome = start_bus(dir / "with-gnome");
  auto without_desktop = start_bus(dir / "without-desktop");
  ASSERT_TRUE(with_logind && without_logind && with_gnome && without_desktop);
  auto login1 = testing::FakeLogin1::start(with_logind->address());
  ASSERT_TRUE(login1.ok()) << login1.error();
  auto gnome = Desktop::start(with_gnome->address(), Desktop::kGnomeSession);
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  const std::string logind_held = std::string(kSomeLocksLine) + "logind; not taken: ";
  const std::string desktop_held = std::string(kSomeLocksLine) + "desktop; not taken: ";
  struct Case {
    const char* name;
    std::string system_bus;
    std::string session_bus;
    std::string says;  // how the one line begins
  };
  const Case cases[] = {
      {"no session bus", with_logind->address(), no_bus_at(dir / "no-session-bus"),
       logind_held + "desktop: session bus: "},
      {"a session bus without GNOME's or KDE's service", with_logind->address(),
       without_desktop->address(),
       logind_held +
           "desktop: org.gnome.SessionManager: not running, org.freedesktop.PowerManagement: not "
           "running\n"},
      {"a system bus without logind", without_logind->address(), with_gnome->address(),
       desktop_held + "logind: "},
      {"no system bus", no_bus_at(dir / "no-system-bus"), with_gnome->address(),
       desktop_held + "logind: system bus: "},
      {"neither", no_bus_at(dir / "no-system-bus"), no_bus_at(dir / "no-session-bus"),
       std::string(kNoLockLine) + " (logind: system bus: "},
  };
  // The locks are taken in the background: each is waited for before the
  // next signal, which would otherwise abandon a take still under way. And
  // the resume comes once the pause has given back what was taken: a lock
  // whose grant was still on its way to sonotap at the pause is given back
  // when the grant arrives, but a resume that came first would take that
  // grant as its own rather than ask anew.
  size_t gnome_taken = 0;
  size_t logind_taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool gnome_here = c.session_bus == with_gnome->address();
    const bool logind_here = c.system_bus == with_logind->address();
    const auto locks_taken = [&] {
      if (gnome_here) {
        ++gnome_taken;
        ASSERT_TRUE(
            testing::eventually([&] { return (*gnome)->inhibitions().size() == gnome_taken; }));
      }
      if (logind_here) {
        ++logind_taken;
        ASSERT_TRUE(
            (*login1)->wait_until([&](const Inhibitors& t) { return t.size() == logind_taken; }));
      }
    };
    const auto locks_given_back = [&] {
      if (gnome_here) {
        ASSERT_TRUE(testing::eventually([&] { return all_released((*gnome)->inhibitions()); }));
      }
      if (logind_here) {
        ASSERT_TRUE((*login1)->wait_until([](const Inhibitors& t) {
          return std::all_of(t.begin(), t.end(), [](auto& i) { return i.released; });
        }));
      }
    };
    CaptureRun run;
    run.start({"--aec"}, {{"SONOTAP_INPUT", "synthetic"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", c.system_bus},
                          {"DBUS_SESSION_BUS_ADDRESS", c.session_bus}});
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    locks_taken();
    // Said once every lock has its answer: a pause before that would leave
    // the saying to the resume, and a stop before the resume's answers to
    // nobody.
    ASSERT_TRUE(wait_for_stderr(*run.process, c.says)) << run.process->stderr_text();
    // The resume tries again, and says nothing more.
    signal_and_wait(*run.process, SIGUSR1, "paused");
    locks_given_back();
    signal_and_wait(*run.process, SIGUSR2, "resumed");
    locks_taken();
    stop_and_expect_recorded(run);
    const std::string& err = run.process->stderr_text();
    EXPECT_EQ(count_lines_with(err, "sonotap: "), 1u) << err;
    EXPECT_EQ(count_lines_with(err, c.says), 1u) << err;
    const bool none_held = c.says.rfind(kNoLockLine, 0) == 0;
    EXPECT_EQ(count_lines_with(err, "may sleep"), none_held ? 1u : 0u) << err;
    EXPECT_EQ(count_lines_with(err, "cannot keep"), none_held ? 1u : 0u) << err;
  }
  // The lock that could be had was held and let go as usual. The last give
  // back is sent as sonotap ends, not waited for: the fake may see it later.
  EXPECT_TRUE(testing::eventually([&] { return all_released((*gnome)->inhibitions()); }));
  EXPECT_EQ((*gnome)->inhibitions().size(), 4u);
}

// The desktop services sonotap asks, each as the test's fake plays it:
// GNOME's session manager, and the power-management inhibition that KDE's
// PowerDevil and xfce4-power-manager serve.
struct LateService {
  const char* desktop;
  Desktop::Service service;
  const char* name;
};
const LateService kLateServices[] = {
    {"gnome-session", Desktop::kGnomeSession, "org.gnome.SessionManager"},
    {"xfce4-power-manager or PowerDevil", Desktop::kPowerManagement,
     "org.freedesktop.PowerManagement"},
};

// A capture whose desktop service holds its answer to the lock call; no
// logind. Set up by start().
struct LateAnswerRun {
  testing::TempDir dir;
  std::unique_ptr<testing::PrivateSessionBus> bus;
  std::unique_ptr<Desktop> desktop;
  CaptureRun run;

  void start(Desktop::Service service) {
    bus = start_bus(dir / "session-bus");
    ASSERT_TRUE(bus);
    auto fake = Desktop::start(bus->address(), service);
    ASSERT_TRUE(fake.ok()) << fake.error();
    desktop = std::move(fake).value();
    desktop->hold_answers();
    run.start({"--aec"}, {{"SONOTAP_INPUT", "synthetic"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", no_bus_at(dir / "no-system-bus")},
                          {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    ASSERT_TRUE(testing::eventually([&] { return desktop->held_calls() == 1; }, kEventWait));
  }
};

// The service answers after sonotap stopped waiting: the lock it grants is
// held, and said so, until the pause gives it back with its cookie.
TEST(SonotapSleepTest, ALockGrantedAfterTheLimitIsHeldUntilThePause) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  for (const LateService& s : kLateServices) {
    SCOPED_TRACE(s.desktop);
    LateAnswerRun late;
    late.start(s.service);
    testing::SonotapProcess& sonotap = *late.run.process;
    ASSERT_TRUE(wait_for_stderr(sonotap, "did not answer within 5 s")) << sonotap.stderr_text();
    EXPECT_TRUE(wait_for_stderr(sonotap, std::string(kNoLockLine) + " (logind: system bus: "))
        << sonotap.stderr_text();
    late.desktop->answer_held();
    ASSERT_TRUE(wait_for_stderr(sonotap, std::string("sonotap: desktop: ") + s.name +
                                             " answered after the 5 s limit; its lock is held "
                                             "from now on\n"))
        << sonotap.stderr_text();
    std::vector<Desktop::Inhibition> held = late.desktop->inhibitions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(held[0].released);
    signal_and_wait(sonotap, SIGUSR1, "paused");
    EXPECT_TRUE(testing::eventually([&] { return late.desktop->inhibitions()[0].released; }));
    // The resume takes it again, as usual.
    signal_and_wait(sonotap, SIGUSR2, "resumed");
    ASSERT_TRUE(testing::eventually([&] { return late.desktop->inhibitions().size() == 2; }));
    stop_and_expect_recorded(late.run);
    EXPECT_TRUE(testing::eventually([&] { return all_given_back(late.desktop->inhibitions()); }));
    EXPECT_EQ(late.desktop->inhibitions().size(), 2u);
  }
}

// The pause or the stop comes while the lock call waits: a lock granted then
// is given back at once with its cookie, before sonotap leaves the bus; an
// answer that never comes is waited for a bounded time at the end, and said.
TEST(SonotapSleepTest, ALockGrantedAfterThePauseOrTheStopIsGivenBackBeforeLeaving) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  enum Moment { kPause, kStop, kStopNeverAnswered };
  struct Case {
    const char* name;
    Moment moment;
  };
  const Case cases[] = {
      {"answered after the pause", kPause},
      {"answered after the stop", kStop},
      {"never answered", kStopNeverAnswered},
  };
  for (const LateService& s : kLateServices) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.desktop) + ", " + c.name);
      LateAnswerRun late;
      late.start(s.service);
      testing::SonotapProcess& sonotap = *late.run.process;
      if (c.moment == kPause) {
        signal_and_wait(sonotap, SIGUSR1, "paused");
        late.desktop->answer_held();
        ASSERT_TRUE(
            testing::eventually([&] { return late.desktop->inhibitions().size() == 1; }));
        EXPECT_TRUE(
            testing::eventually([&] { return late.desktop->inhibitions()[0].released; }));
        signal_and_wait(sonotap, SIGUSR2, "resumed");
        ASSERT_TRUE(
            testing::eventually([&] { return late.desktop->inhibitions().size() == 2; }));
        EXPECT_FALSE(late.desktop->inhibitions()[1].released);
        stop_and_expect_recorded(late.run);
      } else {
        ASSERT_TRUE(late.run.wait_for_frames(0, 10));
        ASSERT_TRUE(sonotap.signal(SIGTERM).ok());
        // Its tracks are closed without waiting on the service.
        ASSERT_TRUE(sonotap.wait_for_event("stopped", kEventWait).has_value())
            << sonotap.stderr_text();
        if (c.moment == kStop) late.desktop->answer_held();
        auto status = sonotap.wait(kExitWait);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->exit_code, 0) << sonotap.stderr_text();
      }
      EXPECT_EQ(late.desktop->inhibitions().size(),
                c.moment == kPause ? 2u : c.moment == kStop ? 1u : 0u);
      // sonotap sends its give-back and leaves without waiting for the
      // service: the fake may take it in after sonotap has ended. Whether it
      // came before sonotap left the bus is settled by the bus's order.
      EXPECT_TRUE(testing::eventually([&] { return all_given_back(late.desktop->inhibitions()); }))
          << describe(late.desktop->inhibitions());
      const std::string never =
          std::string("sonotap: desktop: ") + s.name +
          " never answered a lock call; leaving the session bus without its answer\n";
      const std::string& err = sonotap.stderr_text();
      EXPECT_EQ(count_lines_with(err, never), c.moment == kStopNeverAnswered ? 1u : 0u) << err;
      EXPECT_EQ(count_lines_with(err, "answered after"), 0u) << err;
    }
  }
}

// A bus that takes the connection and never answers: the capture starts at
// once, says once which lock it lacks and why (that bus did not answer), and
// a signal is carried out while a lock is still being asked for on it.
class SilentBusTest : public ::testing::Test {
 protected:
  // Runs a capture with the given buses; `says` is how its one line begins.
  // `retaken`, when given, tells that the lock of the bus that answers was
  // taken again after the resume (waited for before the stop, which would
  // otherwise abandon that take before it asked).
  void record(const std::string& system_bus, const std::string& session_bus,
              const std::string& says, const std::function<bool()>& retaken = nullptr) {
    CaptureRun run;
    run.start({"--aec"}, {{"SONOTAP_INPUT", "synthetic"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", system_bus},
                          {"DBUS_SESSION_BUS_ADDRESS", session_bus}});
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    ASSERT_TRUE(run.wait_for_frames(0, 10));
    // The line comes once the silent bus has been given up.
    ASSERT_TRUE(testing::eventually(
        [&] {
          (void)run.process->events();
          return count_lines_with(run.process->stderr_text(), says) == 1;
        },
        kEventWait))
        << run.process->stderr_text();
    // A resume asks the silent bus again; the pause and the stop do not wait
    // for it.
    const int asked = silent->peers();
    signal_and_wait(*run.process, SIGUSR1, "paused");
    signal_and_wait(*run.process, SIGUSR2, "resumed");
    ASSERT_TRUE(testing::eventually([&] { return silent->peers() > asked; })) << asked;
    if (retaken) {
      ASSERT_TRUE(testing::eventually(retaken));
    }
    stop_and_expect_recorded(run);
    const std::string& err = run.process->stderr_text();
    EXPECT_EQ(count_lines_with(err, "sonotap: "), 1u) << err;
  }

  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    auto bus = testing::SilentBus::start(dir / "silent-bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    silent = std::move(bus).value();
  }

  std::string did_not_answer() const {
    return "the bus at " + silent->address() + " did not answer within 5 s";
  }

  testing::TempDir dir;
  std::unique_ptr<testing::SilentBus> silent;
};

TEST_F(SilentBusTest, ASilentSessionBus) {
  auto system_bus = start_bus(dir / "system-bus");
  ASSERT_TRUE(system_bus);
  auto login1 = testing::FakeLogin1::start(system_bus->address());
  ASSERT_TRUE(login1.ok()) << login1.error();
  record(system_bus->address(), silent->address(),
         std::string(kSomeLocksLine) + "logind; not taken: desktop: session bus: " +
             did_not_answer() + "\n",
         [&] { return (*login1)->inhibitors().size() == 2; });
  EXPECT_TRUE((*login1)->wait_until([](const Inhibitors& t) {
    return t.size() == 2 && std::all_of(t.begin(), t.end(), [](auto& i) { return i.released; });
  }));
}

TEST_F(SilentBusTest, ASilentSystemBus) {
  auto session_bus = start_bus(dir / "session-bus");
  ASSERT_TRUE(session_bus);
  auto gnome = Desktop::start(session_bus->address(), Desktop::kGnomeSession);
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  record(silent->address(), session_bus->address(),
         std::string(kSomeLocksLine) + "desktop; not taken: logind: system bus: " +
             did_not_answer() + "\n",
         [&] { return (*gnome)->inhibitions().size() == 2; });
  EXPECT_TRUE(testing::eventually([&] {
    return (*gnome)->inhibitions().size() == 2 && all_released((*gnome)->inhibitions());
  }));
}

TEST_F(SilentBusTest, BothBusesSilent) {
  record(silent->address(), silent->address(),
         std::string(kNoLockLine) + " (logind: system bus: " + did_not_answer() +
             "; desktop: session bus: " + did_not_answer() +
             "); it may sleep; recording anyway\n");
}

}  // namespace
}  // namespace kavro::sonotap::test
