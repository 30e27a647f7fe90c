// shell/secondary_windows_gui_test.cpp
// The about and feedback windows of the real kavro-desk under a private Xvfb:
// real GTK windows of the fixed size that load the page for their label,
// reused while they exist and built again once closed, and placed over the
// centre of the main window also when that was dragged half off the screen;
// on a low screen the tall feedback window keeps its title bar in reach.
#include <gtest/gtest.h>

#include "shell/desktop_gui_test_fixture.h"
#include "shell/x_window_test_support.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;

TEST(DesktopSecondaryWindows, AboutAndFeedbackOpenOnceAndLoadTheirPage) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start());
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();

  auto window = [&](const std::string& label) { return client.seam("windows")["ok"][label]; };
  auto href = [&](const std::string& label) {
    return client.seam("eval", {{"window", label}, {"script", "location.href"}})["ok"];
  };

  ASSERT_EQ(client.command("open_about_window", {{"title", "About Kavro"}})["ok"], Json(nullptr));
  ASSERT_TRUE(test::poll_until([&] { return window("about")["visible"] == true; }))
      << desk.err_text();
  EXPECT_EQ(window("about")["width"], 320);
  EXPECT_EQ(window("about")["height"], 460);
  EXPECT_TRUE(
      test::poll_until([&] { return href("about") == "kavro://app/index.html?window=about"; }));

  // Again: the same window comes to the front.
  ASSERT_EQ(client.command("open_about_window")["ok"], Json(nullptr));
  EXPECT_EQ(client.seam("windows")["ok"].size(), 2u);

  ASSERT_EQ(client.command("open_feedback_window")["ok"], Json(nullptr));
  ASSERT_TRUE(test::poll_until([&] { return window("feedback")["visible"] == true; }));
  EXPECT_EQ(window("feedback")["width"], 440);
  EXPECT_EQ(window("feedback")["height"], 760);
  EXPECT_TRUE(test::poll_until(
      [&] { return href("feedback") == "kavro://app/index.html?window=feedback"; }));

  // Closing destroys it; the next request builds it again.
  ASSERT_EQ(client.seam("close", {{"window", "about"}})["ok"], Json(nullptr));
  ASSERT_TRUE(test::poll_until([&] { return window("about").is_null(); }));
  ASSERT_EQ(client.command("open_about_window")["ok"], Json(nullptr));
  EXPECT_TRUE(test::poll_until([&] { return window("about")["visible"] == true; }));

  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

// The main window dragged half off the screen (its top-left corner above and
// left of the screen's): each window is centred over it, partly off the
// screen too. Without a window manager the X server keeps every window where
// the program puts it.
TEST(DesktopSecondaryWindows, CentredOverAMainWindowDraggedHalfOffTheScreen) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "xdotool");
  testing::TempDir dir;
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start());
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  const std::string& display = windowed.display();

  std::vector<std::string> main;
  ASSERT_TRUE(test::poll_until([&] {
    main = test::windows_titled(display, "Kavro");
    return main.size() == 1;
  })) << desk.err_text();
  // At the main window's first show the page asks once for the normal size,
  // 960 x 600, centred on the screen; then the user drags the window.
  std::optional<test::XGeometry> at;
  ASSERT_TRUE(test::poll_until([&] {
    at = test::geometry(display, main[0]);
    return at && at->width == 960 && at->height == 600;
  })) << (at ? *at : test::XGeometry{});
  const test::XGeometry dragged{-500, -300, 960, 600};
  test::x_tool(display, {"xdotool", "windowmove", main[0], "-500", "-300"});
  ASSERT_TRUE(test::poll_until([&] {
    at = test::geometry(display, main[0]);
    return at == dragged;
  })) << (at ? *at : test::XGeometry{});

  struct Case {
    const char* command;
    const char* title;
    test::XGeometry placed;  // (-500 + 480 - width / 2, -300 + 300 - height / 2)
  };
  const Case cases[] = {
      {"open_about_window", "About Kavro", {-180, -230, 320, 460}},
      {"open_feedback_window", "Kavro feedback", {-240, -380, 440, 760}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(client.command(c.command, {{"title", c.title}})["ok"], Json(nullptr)) << c.command;
    std::vector<std::string> ids;
    ASSERT_TRUE(test::poll_until([&] {
      ids = test::windows_titled(display, c.title);
      return ids.size() == 1;
    })) << c.title;
    // Placed before it is shown: once in sight it is where it stays.
    EXPECT_EQ(test::geometry(display, ids[0]), c.placed) << c.title;
  }

  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

// On a screen 720 pixels high the feedback window (760 tall) cannot be wholly
// in sight: it is centred over the main window all the same while its top is
// on the screen, and otherwise starts at the top of the screen, no further
// down, so that its title bar stays in reach.
TEST(DesktopSecondaryWindows, ATallWindowOnALowScreenKeepsItsTitleBarOnTheScreen) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "xdotool");
  testing::TempDir dir;
  test::WindowedDesk windowed(dir, "1280x720x24");
  ASSERT_TRUE(windowed.start());
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  const std::string& display = windowed.display();

  std::vector<std::string> main;
  ASSERT_TRUE(test::poll_until([&] {
    main = test::windows_titled(display, "Kavro");
    return main.size() == 1;
  })) << desk.err_text();
  std::optional<test::XGeometry> at;
  ASSERT_TRUE(test::poll_until([&] {
    at = test::geometry(display, main[0]);
    return at && at->width == 960 && at->height == 600;
  })) << (at ? *at : test::XGeometry{});

  struct Case {
    const char* what;
    int main_x, main_y;
    test::XGeometry placed;  // (main_x + 480 - 220, main_y + 300 - 380), its top kept on screen
  };
  const Case cases[] = {
      {"top on the screen: centred", 100, 100, {360, 20, 440, 760}},
      {"top above the screen: at its top", 100, -50, {360, 0, 440, 760}},
  };
  for (const Case& c : cases) {
    test::x_tool(display, {"xdotool", "windowmove", main[0], std::to_string(c.main_x),
                           std::to_string(c.main_y)});
    const test::XGeometry moved{c.main_x, c.main_y, 960, 600};
    ASSERT_TRUE(test::poll_until([&] {
      at = test::geometry(display, main[0]);
      return at == moved;
    })) << c.what
        << ": " << (at ? *at : test::XGeometry{});
    ASSERT_EQ(client.command("open_feedback_window", {{"title", "Kavro feedback"}})["ok"],
              Json(nullptr));
    std::vector<std::string> ids;
    ASSERT_TRUE(test::poll_until([&] {
      ids = test::windows_titled(display, "Kavro feedback");
      return ids.size() == 1;
    })) << c.what;
    // Placed before it is shown: once in sight it is where it stays.
    EXPECT_EQ(test::geometry(display, ids[0]), c.placed) << c.what;
    ASSERT_EQ(client.seam("close", {{"window", "feedback"}})["ok"], Json(nullptr));
    ASSERT_TRUE(
        test::poll_until([&] { return client.seam("windows")["ok"]["feedback"].is_null(); }));
  }

  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
