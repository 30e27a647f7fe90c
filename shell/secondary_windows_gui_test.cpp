// shell/secondary_windows_gui_test.cpp
// The about and feedback windows of the real kavro-desk under a private Xvfb:
// real GTK windows of the fixed size that load the page for their label,
// reused while they exist and built again once closed.
#include <gtest/gtest.h>

#include "shell/desktop_gui_test_fixture.h"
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

}  // namespace
}  // namespace kavro::shell
