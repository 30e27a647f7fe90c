// shell/desktop_windows_gui_test.cpp
// The real kavro-desk's windows as the X server and a window list see them,
// under a private Xvfb with no tray host (no session bus), at two screen
// sizes: the main window is titled "Kavro", carries the program's icon and
// class, and asks for no place of its own (the window manager places it);
// closing it leaves it in reach (minimised, never hidden for good); about and
// feedback lie fully inside the screen.
#include <gtest/gtest.h>

#include <regex>

#include "base/process.h"
#include "shell/desktop_gui_test_fixture.h"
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

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Runs an X tool on `display`; its standard output, empty when it failed.
std::string x_tool(const std::string& display, std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.set_env = {{"DISPLAY", display}};
  options.timeout = 30s;
  Result<ProcessOutput> out = run_process(options);
  if (!out.ok() || !out->status.success()) return "";
  return out->stdout_text;
}

// The ids of the viewable windows whose title is exactly `title`.
std::vector<std::string> windows_titled(const std::string& display, const std::string& title) {
  std::istringstream ids(
      x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
  std::vector<std::string> out;
  for (std::string id; std::getline(ids, id);) out.push_back(id);
  return out;
}

std::optional<Geometry> geometry(const std::string& display, const std::string& id) {
  const std::string text = x_tool(display, {"xdotool", "getwindowgeometry", id});
  std::smatch m;
  static const std::regex kGeometry(R"(Position: (-?\d+),(-?\d+)[^\n]*\n\s*Geometry: (\d+)x(\d+))");
  if (!std::regex_search(text, m, kGeometry)) return std::nullopt;
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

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
  std::optional<Geometry> at = geometry(display, main[0]);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->width, 690);
  EXPECT_EQ(at->height, 450);

  // About and feedback over the main window lie fully inside the screen.
  ASSERT_EQ(client.command("open_about_window", {{"title", "About Kavro"}})["ok"], Json(nullptr));
  ASSERT_EQ(client.command("open_feedback_window", {{"title", "Kavro feedback"}})["ok"],
            Json(nullptr));
  for (const char* title : {"About Kavro", "Kavro feedback"}) {
    std::vector<std::string> ids;
    ASSERT_TRUE(test::poll_until([&] {
      ids = windows_titled(display, title);
      return ids.size() == 1;
    })) << title;
    std::optional<Geometry> box = geometry(display, ids[0]);
    ASSERT_TRUE(box.has_value()) << title;
    EXPECT_GE(box->x, 0) << title;
    EXPECT_GE(box->y, 0) << title;
    EXPECT_LE(box->x + box->width, screen.width) << title;
    EXPECT_LE(box->y + box->height, screen.height) << title;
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
