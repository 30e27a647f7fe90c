// shell/stopped_bus_window_gui_test.cpp
// The real kavro-desk with its windows (Xvfb) started on a session bus, a
// private dbus-daemon, that was stopped (SIGSTOP) before the start: it takes
// connections and never answers. GTK's accessibility bridge (without
// NO_AT_BRIDGE=1) and its drag-and-drop targets wait on it without limit on
// the main thread, so the event loop never answers; a SIGTERM then still ends
// the program, with code 0 (not by the signal's default action), the bus still
// stopped. How long it took is printed.
#include <gtest/gtest.h>
#include <signal.h>


#include "shell/desktop_gui_test_fixture.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"

namespace kavro::shell::test {
namespace {

class StoppedBusWindowSigterm : public ::testing::TestWithParam<bool> {};

TEST_P(StoppedBusWindowSigterm, EndsTheProgram) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "dbus-daemon");
  testing::TempDir dir;
  const std::optional<fs::path> xvfb = testing::find_program("Xvfb");
  ASSERT_TRUE(xvfb);
  Xvfb server(*xvfb, dir);
  ASSERT_FALSE(server.display().empty()) << testing::read_file(dir / "xvfb.err");
  auto bus = testing::PrivateSessionBus::start(dir / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  const int before = testing::unix_socket_connections(dir / "bus" / "socket");
  testing::StoppedProcess stopped((*bus)->pid());

  Env env = private_env(dir);
  env["DISPLAY"] = server.display();
  env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
  env["NO_AT_BRIDGE"] = GetParam() ? std::optional<std::string>("1") : std::nullopt;
  Child desk(desk_binary(), {}, env, dir / "desk");
  ASSERT_TRUE(desk.started());
  // The program waits on the bus from its first connection on.
  ASSERT_TRUE(poll_until([&] {
    return testing::unix_socket_connections(dir / "bus" / "socket") > before;
  })) << desk.err_text();

  const auto asked = std::chrono::steady_clock::now();
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(), std::optional<int>(0)) << desk.err_text();
  std::cout << "SIGTERM on a stopped bus (NO_AT_BRIDGE " << (GetParam() ? "1" : "unset")
            << ") ended the windowed program in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms" << std::endl;
  // A child process of the program's writes the line: it may land just after
  // the program has gone.
  EXPECT_TRUE(poll_until([&] {
    return desk.err_text().find("the program ends without its orderly close") != std::string::npos;
  })) << desk.err_text();
  EXPECT_TRUE(stopped.still_stopped());
}

INSTANTIATE_TEST_SUITE_P(AtBridge, StoppedBusWindowSigterm, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NoAtBridge" : "WithAtBridge";
                         });

}  // namespace
}  // namespace kavro::shell::test
