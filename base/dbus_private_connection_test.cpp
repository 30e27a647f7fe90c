// base/dbus_private_connection_test.cpp
// Private bus connections against a real dbus-daemon on a private bus: one
// that answers, an address where no bus listens, and the daemon stopped
// (SIGSTOP), which takes connections and never answers. Each wait ends as it
// should: with the answer, the refusal, its limit, or the stop of its runner
// or its own stop flag (the limits of those cases are far off, so only the
// stop can end them).
#include "base/dbus_private_connection.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/thread_cancel.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

constexpr DBusCall kListNames{.destination = "org.freedesktop.DBus",
                              .path = "/org/freedesktop/DBus",
                              .interface = "org.freedesktop.DBus",
                              .method = "ListNames",
                              .reply_type = "(as)"};

// What ends a wait besides its answer and its limit.
enum class Stop { kNone, kRunner, kFlag };

// Runs `step` with `stop` coming while it waits: on a thread whose runner
// stops, or with the wait's own stop flag set.
template <typename Step>
Status run_with(Stop stop, std::chrono::milliseconds limit, Step step) {
  std::atomic<bool> flag{false};
  const DBusWait wait = DBusWait::within(limit, stop == Stop::kFlag ? &flag : nullptr);
  if (stop == Stop::kNone) return step(wait);
  std::atomic<bool> runner_stopping{false};
  Status outcome;
  std::thread runner([&] {
    ThreadCancelScope scope(&runner_stopping);
    outcome = step(wait);
  });
  (stop == Stop::kRunner ? runner_stopping : flag).store(true);
  runner.join();
  return outcome;
}

class DBusPrivateConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    auto bus = testing::PrivateSessionBus::start(dir_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  // Let go (SIGCONT) before the bus ends.
  std::optional<testing::StoppedProcess> stopped_;
};

TEST_F(DBusPrivateConnectionTest, AConnectionEndsWithTheBusesAnswerItsLimitOrAStop) {
  const std::string address = bus_->address();
  const std::string nowhere = "unix:path=" + (dir_ / "no-bus").string();
  struct Case {
    std::string what;
    bool stopped;
    std::string address;
    Stop stop;
    std::chrono::milliseconds limit;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the bus answers", false, address, Stop::kNone, 5min, StatusCode::kOk, ""},
      {"no bus listens", false, nowhere, Stop::kNone, 5min, StatusCode::kUnavailable,
       "Could not connect: No such file or directory"},
      {"the bus is silent", true, address, Stop::kNone, 300ms, StatusCode::kDeadlineExceeded,
       "the bus did not answer within 300 ms"},
      {"the runner stops", true, address, Stop::kRunner, 24h, StatusCode::kCancelled,
       "stopped waiting for the bus"},
      {"the wait is stopped", true, address, Stop::kFlag, 24h, StatusCode::kCancelled,
       "stopped waiting for the bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopped && !stopped_) stopped_.emplace(bus_->pid());
    const Status outcome = run_with(c.stop, c.limit, [&](const DBusWait& wait) {
      return DBusPrivateConnection::connect(c.address, wait).status();
    });
    EXPECT_EQ(outcome.code(), c.code) << outcome.message();
    EXPECT_EQ(outcome.message(), c.message);
  }
  ASSERT_TRUE(stopped_ && stopped_->still_stopped());
}

TEST_F(DBusPrivateConnectionTest, ACallEndsWithItsAnswerItsLimitOrAStop) {
  Result<DBusPrivateConnection> bus =
      DBusPrivateConnection::connect(bus_->address(), DBusWait::within(5min));
  ASSERT_TRUE(bus.ok()) << bus.error();

  Result<DBusReply> names = bus->call(kListNames, DBusWait::within(5min));
  ASSERT_TRUE(names.ok()) << names.error();
  const gchar** listed = nullptr;
  g_variant_get(names->get(), "(^a&s)", &listed);
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(g_strv_contains(listed, "org.freedesktop.DBus"));
  g_free(listed);

  // A service that is not there (and not to be started): the bus's own
  // answer, at once.
  DBusCall nobody = kListNames;
  nobody.destination = "org.kavro.Nobody";
  nobody.auto_start = false;
  Result<DBusReply> refused = bus->call(nobody, DBusWait::within(5min));
  EXPECT_EQ(refused.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(refused.error(),
            "GDBus.Error:org.freedesktop.DBus.Error.NameHasNoOwner: Name \"org.kavro.Nobody\" "
            "does not exist");

  stopped_.emplace(bus_->pid());
  struct Case {
    std::string what;
    Stop stop;
    std::chrono::milliseconds limit;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the bus is silent", Stop::kNone, 300ms, StatusCode::kDeadlineExceeded,
       "org.freedesktop.DBus did not answer ListNames within 300 ms"},
      {"the runner stops", Stop::kRunner, 24h, StatusCode::kCancelled,
       "stopped waiting for org.freedesktop.DBus to answer ListNames"},
      {"the wait is stopped", Stop::kFlag, 24h, StatusCode::kCancelled,
       "stopped waiting for org.freedesktop.DBus to answer ListNames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status outcome = run_with(c.stop, c.limit, [&](const DBusWait& wait) {
      return bus->call(kListNames, wait).status();
    });
    EXPECT_EQ(outcome.code(), c.code) << outcome.message();
    EXPECT_EQ(outcome.message(), c.message);
  }
  EXPECT_TRUE(stopped_->still_stopped());
}

}  // namespace
}  // namespace kavro
