// shell/desktop_windows_gui_test.cpp
// The real kavro-desk's windows as the X server and a window list see them,
// under a private Xvfb with no tray host (no session bus), at two screen
// sizes: the main window is titled "Kavro", carries the program's icon and
// class, and asks for no place of its own (the window manager places it);
// closing it leaves it in reach (minimised, never hidden for good); about and
// feedback are centred over it.
#include <gtest/gtest.h>

#include "shell/desktop_gui_test_fixture.h"
#include "shell/x_window_test_support.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;

struct Screen {
  int width;
  int height;
};

using test::geometry;
using test::windows_titled;
using test::x_tool;

class DesktopWindows : public ::testing::TestWithParam<Screen> {};

TEST_P(DesktopWindows, TitledIconedPlacedByTheDesktopInReachAndOnScreen) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "xdotool", "xprop");
  const Screen screen = GetParam();
  testing::TempDir dir;
  test::Xvfb server(*testing::find_program("Xvfb"), dir,
                    std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24");
  ASSERT_FALSE(server.display().empty()) << testing::read_file(dir / "xvfb.err");
  const std::string display = server.display();
  test::Env env = test::private_env(dir);  // no session bus: no tray host
  env["DISPLAY"] = display;
  const auto socket = dir / "control.sock";
  Child desk(test::desk_binary(), {"--control-socket", socket.string()}, env, dir / "desk");
  ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();

  // The main window in a window list: its title, icon and class.
  std::vector<std::string> main;
  ASSERT_TRUE(test::poll_until([&] {
    main = windows_titled(display, "Kavro");
    return main.size() == 1;
  })) << desk.err_text();
  const std::string props = x_tool(
      display, {"xprop", "-id", main[0], "WM_NAME", "_NET_WM_ICON", "WM_CLASS", "WM_NORMAL_HINTS"});
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Kavro\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32):"), std::string::npos)
      << props.substr(0, 300);
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"kavro-desk\""), std::string::npos) << props;

  // No position of its own, so the window manager places it; its size and
  // minimum are the program's.
  EXPECT_EQ(props.find("specified location"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 560 by 400"), std::string::npos) << props;
  std::optional<test::XGeometry> at = geometry(display, main[0]);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->width, 690);
  EXPECT_EQ(at->height, 450);

  // About and feedback are centred over the main window, wherever that puts
  // them (the feedback window fits both screens' height). At its first show
  // the page asks once for the main window's normal size, 960 x 600, centred
  // on the screen: they are placed over it after that.
  ASSERT_TRUE(test::poll_until([&] {
    at = geometry(display, main[0]);
    return at && at->width == 960 && at->height == 600;
  }));
  ASSERT_EQ(client.command("open_about_window", {{"title", "About Kavro"}})["ok"], Json(nullptr));
  ASSERT_EQ(client.command("open_feedback_window", {{"title", "Kavro feedback"}})["ok"],
            Json(nullptr));
  struct Box {
    const char* title;
    int width, height;
  };
  for (const Box& b : {Box{"About Kavro", 320, 460}, Box{"Kavro feedback", 440, 760}}) {
    std::vector<std::string> ids;
    ASSERT_TRUE(test::poll_until([&] {
      ids = windows_titled(display, b.title);
      return ids.size() == 1;
    })) << b.title;
    const test::XGeometry over_main{at->x + at->width / 2 - b.width / 2,
                                    at->y + at->height / 2 - b.height / 2, b.width, b.height};
    // Placed before it is shown: once in sight it is where it stays.
    EXPECT_EQ(geometry(display, ids[0]), over_main) << b.title;
  }

  // Closing the main window with no tray leaves it where a user finds it:
  // still on the window list, and it comes back to the front.
  ASSERT_EQ(client.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
  EXPECT_TRUE(
      test::poll_until([&] { return client.seam("windows")["ok"]["main"]["visible"] == true; }));
  EXPECT_EQ(windows_titled(display, "Kavro"), main);
  x_tool(display, {"xdotool", "windowraise", main[0]});
  EXPECT_EQ(windows_titled(display, "Kavro"), main);
  EXPECT_EQ(client.seam("windows")["ok"]["main"]["visible"], true);
  EXPECT_TRUE(desk.running());
}

INSTANTIATE_TEST_SUITE_P(Screens, DesktopWindows,
                         ::testing::Values(Screen{1024, 768}, Screen{1440, 900}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace kavro::shell
