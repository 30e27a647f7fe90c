// shell/stopped_bus_reveal_desk_test.cpp
// The real kavro-desk (--headless) whose session bus, a private dbus-daemon,
// is stopped (SIGSTOP) after the start: it takes connections and never
// answers. With no handler for folders either, showing a folder answers that
// nothing could show it, while other commands answer; and a quit (quit_app, SIGTERM) while the
// reveal waits on the bus ends the desk with code 0, the bus still stopped (how long it took is
// printed), and logs what the quit cut short, not the bus's address and GUID.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "shell/live_session_test_support.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"

namespace kavro::shell::test {
namespace {

enum class RevealQuit { kQuitApp, kSigterm };

class StoppedBusRevealDeskTest : public ::testing::TestWithParam<RevealQuit> {
 protected:
  // Starts the bus and the desk on it, then stops the bus.
  void start() {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    auto bus = testing::PrivateSessionBus::start(dir_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
    // GIO finds no handler for folders: only empty folders of desktop entries.
    fs::create_directories(dir_ / "no-apps");
    desk_ = std::make_unique<LiveDesk>(dir_, Env{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                                 {"XDG_DATA_DIRS", (dir_ / "no-apps").string()},
                                                 {"XDG_CONFIG_DIRS", (dir_ / "no-apps").string()}});
    ASSERT_TRUE(desk_->connect());
    EXPECT_TRUE(desk_->client().ok("get_app_info").contains("version"));
    stopped_ = std::make_unique<testing::StoppedProcess>(bus_->pid());
  }

  fs::path logs() const { return dir_ / "home" / "data" / "com.kavro.tolvimark" / "logs"; }
  fs::path bus_socket() const { return dir_ / "bus" / "socket"; }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  // Let go (SIGCONT) before the bus ends, after the desk.
  std::unique_ptr<testing::StoppedProcess> stopped_;
  std::unique_ptr<LiveDesk> desk_;
};

class StoppedBusRevealTest : public StoppedBusRevealDeskTest {};

// The reveal answers that nothing could show the folder; a second client's
// command answers while it waits.
TEST_F(StoppedBusRevealTest, ARevealAnswersThatNothingCouldShowTheFolder) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  std::future<Line> revealed = std::async(std::launch::async, [this] {
    return desk_->client().command("storage_reveal", {{"category", "logs"}});
  });
  RawControlClient other;
  ASSERT_TRUE(other.connect(dir_ / "ctl.sock"));
  EXPECT_TRUE(other.ok("get_app_info").contains("version"));
  EXPECT_EQ(revealed.get().json.value("err", "<no error>"),
            "No file manager is available to show " + logs().string());
  EXPECT_TRUE(stopped_->still_stopped());
}

// A quit while the reveal waits on the bus ends the desk.
TEST_P(StoppedBusRevealDeskTest, AQuitDuringARevealEndsTheDesk) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  const int before = testing::unix_socket_connections(bus_socket());
  desk_->client().post("storage_reveal", {{"category", "logs"}});
  ASSERT_TRUE(poll_until([&] { return testing::unix_socket_connections(bus_socket()) > before; }));
  const auto quit_at = std::chrono::steady_clock::now();
  if (GetParam() == RevealQuit::kQuitApp) {
    desk_->client().post("quit_app");
  } else {
    desk_->child().signal(SIGTERM);
  }
  EXPECT_EQ(desk_->child().wait_exit(), std::optional<int>(0)) << desk_->child().err_text();
  std::cout << "quit during a reveal on a stopped bus took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - quit_at)
                   .count()
            << " ms" << std::endl;
  EXPECT_TRUE(stopped_->still_stopped());
  const std::string log = desk_->child().out_text();
  EXPECT_NE(
      log.find("[WARN][kavro_desk] Failed to show a storage folder: showing " + logs().string() +
               " was cut short by the quit: the session bus had not answered\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("guid="), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Quits, StoppedBusRevealDeskTest,
                         ::testing::Values(RevealQuit::kQuitApp, RevealQuit::kSigterm),
                         [](const ::testing::TestParamInfo<RevealQuit>& info) {
                           return info.param == RevealQuit::kQuitApp ? "QuitApp" : "Sigterm";
                         });

}  // namespace
}  // namespace kavro::shell::test
