// agents/calendar/eds_presence_test.cpp
// The program's look at the session bus for the desktop's calendar, on fake
// time with a fake bus question: a bus that did not answer is passed over at
// once for a minute and asked again after it, with one warning; a look under
// way is shared; close() ends it and every later one. The store each answer
// gives, and the real GDBus question cancelled on a bus that never answers.
#include "agents/calendar/eds_presence.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>

#include "agents/calendar/desktop_calendars.h"
#include "agents/calendar/fake_eds_bus_probe.h"
#include "agents/calendar/gio_eds_bus_probe.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/silent_bus.h"
#include "testing/temp_dir.h"

namespace kavro::agents::calendar {
namespace {
using namespace std::chrono_literals;

constexpr char kBus[] = "unix:path=/run/user/1000/bus";
constexpr char kWarning[] =
    "[WARN][kavro_desk] [calendar] the session bus at unix:path=/run/user/1000/bus did not "
    "answer within 5 s; the desktop's calendar is passed over for 1 min";

class EdsPresenceTest : public ::testing::Test {
 protected:
  explicit EdsPresenceTest(EdsOnBus answer = EdsOnBus::kSilent, bool hold = false)
      : bus_(new FakeEdsBusProbe(answer, hold)),
        presence_(std::unique_ptr<EdsBusProbe>(bus_), clock_) {}

  size_t warnings() const {
    size_t n = 0;
    for (const std::string& line : log_.lines()) n += line == kWarning ? 1 : 0;
    return n;
  }
  // A look on a thread of its own; it ends by the fixture's end at the latest.
  std::future<EdsOnBus>& look_aside() {
    return asides_.emplace_back(
        std::async(std::launch::async, [this] { return presence_.look(kBus); }));
  }
  ~EdsPresenceTest() override { bus_->release(); }

  testing::LogCapture log_;
  testing::FakeClock clock_;
  FakeEdsBusProbe* bus_;  // owned by presence_
  EdsPresence presence_;
  std::deque<std::future<EdsOnBus>> asides_;
};

TEST_F(EdsPresenceTest, ASilentBusIsPassedOverForAMinuteThenAskedAgain) {
  EXPECT_EQ(presence_.look(kBus), EdsOnBus::kSilent);
  EXPECT_EQ(bus_->asks(), 1);
  // Within the minute every look answers at once, without asking the bus.
  for (auto step : {0s, 30s, 29s}) {
    clock_.advance(step);
    EXPECT_EQ(presence_.look(kBus), EdsOnBus::kSilent);
    EXPECT_EQ(bus_->asks(), 1);
  }
  // After it the bus is asked again; a silence that goes on warns no more.
  clock_.advance(1s);
  EXPECT_EQ(presence_.look(kBus), EdsOnBus::kSilent);
  EXPECT_EQ(bus_->asks(), 2);
  EXPECT_EQ(warnings(), 1u);
  // Another address is a bus of its own.
  EXPECT_EQ(presence_.look("unix:path=/tmp/other"), EdsOnBus::kSilent);
  EXPECT_EQ(bus_->asks(), 3);

  // A bus that answers again is asked at every look, and its next silence
  // warns again.
  clock_.advance(61s);
  bus_->set_answer(EdsOnBus::kPresent);
  EXPECT_EQ(presence_.look(kBus), EdsOnBus::kPresent);
  EXPECT_EQ(presence_.look(kBus), EdsOnBus::kPresent);
  EXPECT_EQ(bus_->asks(), 5);
  bus_->set_answer(EdsOnBus::kSilent);
  EXPECT_EQ(presence_.look(kBus), EdsOnBus::kSilent);
  EXPECT_EQ(warnings(), 2u);
}

class EdsPresenceHeldTest : public EdsPresenceTest {
 protected:
  EdsPresenceHeldTest() : EdsPresenceTest(EdsOnBus::kSilent, true) {}
};

TEST_F(EdsPresenceHeldTest, CallersDuringALookShareIt) {
  std::future<EdsOnBus>& first = look_aside();
  ASSERT_TRUE(bus_->wait_asking(1));
  std::future<EdsOnBus>& second = look_aside();
  ASSERT_TRUE(testing::eventually([&] { return presence_.sharing() == 1; }));
  bus_->release();
  EXPECT_EQ(first.get(), EdsOnBus::kSilent);
  EXPECT_EQ(second.get(), EdsOnBus::kSilent);
  EXPECT_EQ(bus_->asks(), 1);
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(EdsPresenceHeldTest, CloseEndsTheLookUnderWayAndEveryLaterOne) {
  std::future<EdsOnBus>& first = look_aside();
  ASSERT_TRUE(bus_->wait_asking(1));
  std::future<EdsOnBus>& second = look_aside();
  ASSERT_TRUE(testing::eventually([&] { return presence_.sharing() == 1; }));
  presence_.close();
  EXPECT_EQ(first.get(), EdsOnBus::kCancelled);
  EXPECT_EQ(second.get(), EdsOnBus::kCancelled);
  EXPECT_EQ(presence_.look(kBus), EdsOnBus::kCancelled);
  EXPECT_EQ(bus_->asks(), 1);
  // Nothing was found silent.
  EXPECT_EQ(warnings(), 0u);
}

// The store a use gets for each answer of the bus.
TEST(DesktopCalendarsTest, EachAnswerGivesItsStore) {
  testing::TempDir tmp;
  testing::FakeClock clock;
  struct Case {
    EdsOnBus answer;
    const char* name;
  } cases[] = {
      {EdsOnBus::kPresent, "evolution-data-server"},
      {EdsOnBus::kAbsent, "the iCalendar folder "},
      {EdsOnBus::kSilent, "the iCalendar folder "},
      {EdsOnBus::kCancelled, "none (the program is ending)"},
  };
  for (const Case& c : cases) {
    EdsPresence presence(std::make_unique<FakeEdsBusProbe>(c.answer), clock);
    DesktopCalendars calendars(std::nullopt, tmp.path(), std::string(kBus), presence, clock);
    std::unique_ptr<CalendarStore> store = calendars.connect();
    EXPECT_EQ(store->name().rfind(c.name, 0), 0u) << store->name();
    if (c.answer == EdsOnBus::kCancelled) {
      EXPECT_EQ(store->authorization_status(), AuthStatus::kNotDetermined);
      Result<FullAccessToken> token = store->authorize();
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error(),
                "EventKit framework error: the program is ending: the desktop's calendar was not "
                "asked");
    }
  }
}

// The real question, on a bus that takes the connection and never answers:
// cancel() ends it at once rather than at its limit.
TEST(GioEdsBusProbeTest, CancelEndsAnAskOnASilentBus) {
  testing::TempDir tmp;
  auto silent = testing::SilentBus::start(tmp.path() / "silent-bus");
  ASSERT_TRUE(silent.ok()) << silent.error();
  GioEdsBusProbe probe;
  std::future<EdsOnBus> asked =
      std::async(std::launch::async, [&] { return probe.ask((*silent)->address()); });
  ASSERT_TRUE(testing::eventually([&] { return (*silent)->peers() > 0; }));
  probe.cancel();
  EXPECT_EQ(asked.get(), EdsOnBus::kCancelled);
  EXPECT_EQ(probe.ask((*silent)->address()), EdsOnBus::kCancelled);
}

}  // namespace
}  // namespace kavro::agents::calendar
