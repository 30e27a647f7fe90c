// shell/secondary_windows_test.cpp
// The about and feedback windows on the headless App (through the commands),
// their placement over the main window with a scripted main window, and what
// the about window logs.
#include "shell/secondary_windows.h"

#include <gtest/gtest.h>

#include "shell/headless_dispatch_test_fixture.h"
#include "shell/log_capture_test_support.h"
#include "testing/fake_app.h"

namespace kavro::shell {
namespace {

using framework::WindowPosition;
using framework::WindowSize;

// A window whose answers the test sets; it records what is done to it.
class ScriptedWindow final : public framework::Window {
 public:
  // Stands in for a real window so that center_window_over_main and the open functions can be
  // driven with chosen answers. Every mutating call appends its name to ops, and set_position also
  // appends its coordinates, so a test can compare the exact sequence of calls.
  explicit ScriptedWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // show and set_focus return the scripted show_ and focus_ statuses, so a test can make either
  // step fail; the other mutating calls always succeed.
  Status show() override { return note("show", show_); }
  Status hide() override { return note("hide", Status::Ok()); }
  Status set_focus() override { return note("set_focus", focus_); }
  Status unminimize() override { return note("unminimize", Status::Ok()); }
  Status close() override { return note("close", Status::Ok()); }
  Status center() override { return note("center", Status::Ok()); }
  Status set_size(WindowSize) override { return note("set_size", Status::Ok()); }
  Status set_min_size(std::optional<WindowSize>) override {
    return note("set_min_size", Status::Ok());
  }
  Status set_position(int x, int y) override {
    return note("set_position " + std::to_string(x) + "," + std::to_string(y), Status::Ok());
  }
  Result<bool> is_visible() const override { return true; }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return false; }
  Result<WindowSize> inner_size() const override { return WindowSize{}; }
  void emit(std::string_view, const OrderedJson&) override {}
  // These are the four questions center_window_over_main asks of the main window; each returns the
  // scripted result, so a test makes any one fail by assigning an error to it.
  Result<WindowPosition> outer_position() const override { return position_; }
  Result<WindowSize> outer_size() const override { return size_; }
  Result<double> scale_factor() const override { return scale_; }
  Result<framework::WindowRect> work_area() const override { return area_; }

  std::vector<std::string> ops;
  Status show_;
  Status focus_;
  // The defaults put main at (100, 50) and 1380 x 900 physical pixels at scale 2, which is a 690 x
  // 450 frame in logical points.
  Result<WindowPosition> position_ = WindowPosition{100, 50};
  Result<WindowSize> size_ = WindowSize{1380, 900};
  Result<double> scale_ = 2.0;
  // The work area fails by default. The window being placed is also a ScriptedWindow and fails the
  // same way, so center_window_over_main only rounds its result, with no clamping, unless a test
  // sets area_.
  Result<framework::WindowRect> area_ = FailedPrecondition("work area: not supported");

 private:
  // The op is recorded before the answer is returned, so a failed call still appears in ops.
  Status note(std::string op, Status answer) {
    ops.push_back(std::move(op));
    return answer;
  }
  std::string label_;
};

// An App that knows only the scripted windows it is given.
class ScriptedApp final : public framework::App {
 public:
  ScriptedApp() : paths_(std::nullopt, std::nullopt, std::nullopt) {}
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view, const OrderedJson&) override {}
  // Finds a window by label with a linear scan of the borrowed pointers. A label that is not
  // registered yields nullptr, which center_window_over_main treats as having no main window.
  framework::Window* window(std::string_view label) override {
    for (ScriptedWindow* w : windows) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  std::vector<std::string> window_labels() const override { return {}; }
  // All three task runners are the same fake queue.
  TaskRunner& main_loop() override { return queue_; }
  TaskRunner& async_runtime() override { return queue_; }
  TaskRunner& blocking_pool() override { return queue_; }
  void exit(int) override {}
  void restart() override {}

  // The windows are borrowed: they live on the test's stack and must outlive every call made
  // through this app.
  std::vector<ScriptedWindow*> windows;

 private:
  AppPaths paths_;
  testing::FakeTaskRunner queue_;
};

// Drives the commands against the fixture's headless app and reads its journal, whose JSON entries
// are tagged with a window label and carry either an op or an event.
class SecondaryWindowTest : public test::HeadlessDispatchTest {
 protected:
  // What happened to `label` since `from`: ops and page loads (not the focus
  // events that follow them).
  std::vector<std::string> history(const std::string& label, size_t from = 0) {
    std::vector<std::string> out;
    const std::vector<Json> all = app_->journal();
    for (size_t i = from; i < all.size(); ++i) {
      const Json& e = all[i];
      if (e.value("window", "") != label) continue;
      // An entry is named by its op, or by its event (such as page_loaded) when it has no op.
      // Focus changes are dropped so that the expected lists hold only ops and loads.
      std::string entry = e.contains("op") ? e["op"].get<std::string>() : e.value("event", "");
      if (entry == "focused" || entry == "unfocused") continue;
      // Appending the coordinates makes the entries read like ScriptedWindow's ops, for example
      // "set_position 185,-5".
      if (entry == "set_position") entry += " " + e["x"].dump() + "," + e["y"].dump();
      out.push_back(entry);
    }
    return out;
  }
  // Returns the first create entry for the label, or a null Json if the window was never built.
  Json created(const std::string& label) {
    for (const Json& e : app_->journal()) {
      if (e.value("window", "") == label && e.value("op", "") == "create") return e;
    }
    return nullptr;
  }
  size_t creations(const std::string& label) {
    size_t n = 0;
    for (const Json& e : app_->journal()) {
      // Each comparison adds 0 or 1, so this counts every create entry for the label.
      n += e.value("window", "") == label && e.value("op", "") == "create";
    }
    return n;
  }
};

// Traces a first open. The window is built hidden with the default title, since no title was
// given, then centred, moved over main, shown and focused. The page load that follows reveals it a
// second time through on_page_loaded.
TEST_F(SecondaryWindowTest, AboutIsBuiltHiddenPlacedOverMainThenShownAndShownAgainOnLoad) {
  ASSERT_EQ(command("open_about_window").value(), Json(nullptr));
  EXPECT_EQ(created("about"), (Json{{"window", "about"},
                                    {"op", "create"},
                                    {"page", "index.html?window=about"},
                                    {"title", "Kavro"},
                                    {"width", 320},
                                    {"height", 460},
                                    {"visible", false},
                                    {"resizable", false},
                                    {"minimizable", false},
                                    {"maximizable", false},
                                    {"decorated", true}}));
  // Main is at (0, 0), 690 x 450, one pixel per point: (345 - 160, 225 - 230),
  // the top a little above the screen's.
  EXPECT_EQ(history("about"),
            (std::vector<std::string>{"create", "center", "set_position 185,-5", "show",
                                      "set_focus", "page_loaded", "show", "set_focus"}));

  // A second request only brings it to the front; the first title stays.
  const size_t mark = app_->journal().size();
  // The existing window is found by its label, so config_for is not called again and the new title
  // "About" is never applied.
  ASSERT_EQ(command("open_about_window", {{"title", "About"}}).value(), Json(nullptr));
  EXPECT_EQ(history("about", mark), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(creations("about"), 1u);

  // A reload brings it to the front again.
  const size_t reload = app_->journal().size();
  // finish_page_load simulates a reload. run_until_idle drains the queued work before the journal
  // is read.
  ASSERT_TRUE(app_->finish_page_load("about").ok());
  app_->run_until_idle();
  EXPECT_EQ(history("about", reload),
            (std::vector<std::string>{"page_loaded", "show", "set_focus"}));
}

TEST_F(SecondaryWindowTest, ClosedWindowsAreBuiltAgainWithTheirTitleAndPlacedAgain) {
  ASSERT_TRUE(command("open_feedback_window", {{"title", nullptr}}).ok());
  EXPECT_EQ(created("feedback")["title"], "Kavro");
  EXPECT_EQ(created("feedback")["page"], "index.html?window=feedback");
  EXPECT_EQ(created("feedback")["width"], 440);
  EXPECT_EQ(created("feedback")["height"], 760);
  // The window is destroyed once the queue runs; after that app_->window returns nullptr and the
  // next request must build it again.
  ASSERT_TRUE(app_->window("feedback")->close().ok());
  app_->run_until_idle();
  ASSERT_EQ(app_->window("feedback"), nullptr);

  // Main is moved so that the rebuilt window is placed anew. With main at 690 x 450 and one pixel
  // per point, x = 100 + 345 - 220 = 225 and y = 50 + 225 - 380 = -105. Neither is clamped,
  // because 760 fits the 1080-high screen.
  ASSERT_TRUE(app_->window("main")->set_position(100, 50).ok());
  const size_t mark = app_->journal().size();
  ASSERT_TRUE(command("open_feedback_window", {{"title", "反馈"}}).ok());
  EXPECT_EQ(creations("feedback"), 2u);
  EXPECT_EQ(history("feedback", mark),
            (std::vector<std::string>{"create", "center", "set_position 225,-105", "show",
                                      "set_focus", "page_loaded", "show", "set_focus"}));
  // The entry at mark is the create entry of the rebuilt window, and it carries the new title.
  EXPECT_EQ(app_->journal()[mark]["title"], "反馈");
}

TEST(SecondaryWindowPlacement, WithoutAMainWindowTheWindowStaysCentredOnItsScreen) {
  // With empty options the app has no main window, so center_window_over_main returns right after
  // centring.
  framework::HeadlessApp app({});
  ASSERT_TRUE(app.start().ok());
  ASSERT_TRUE(open_about_window(app, std::nullopt).ok());
  app.run_until_idle();
  // The headless screen is 1920 x 1080.
  EXPECT_EQ(app.window_state("about")->x, (1920 - 320) / 2);
  EXPECT_EQ(app.window_state("about")->y, (1080 - 460) / 2);
  // The absence of set_position anywhere in the about window's journal confirms the early return.
  for (const Json& e : app.journal_of("about")) EXPECT_NE(e.value("op", ""), "set_position");
}

TEST(SecondaryWindowPlacement, TheMainWindowsScaleFactorConvertsItsFrame) {
  ScriptedApp app;
  ScriptedWindow main("main");
  ScriptedWindow about("about");
  // Only main is registered. The about window is passed in directly, so it does not need to be in
  // windows.
  app.windows = {&main};
  // (100 + 690) / 2 - 160 and (50 + 450) / 2 - 230.
  center_window_over_main(app, about, 320, 460);
  // At scale 2 the frame (100, 50, 1380 x 900) gives a centre of (395, 250) in points; subtracting
  // half the box, 160 and 230, gives (235, 20). area_ fails on both windows, so this is only
  // rounded.
  EXPECT_EQ(about.ops, (std::vector<std::string>{"center", "set_position 235,20"}));

  // Dragged half off the screen: no clamping.
  main.position_ = WindowPosition{-1000, -400};
  about.ops.clear();
  center_window_over_main(app, about, 320, 460);
  // (-1000 + 690) / 2 - 160 = -315 and (-400 + 450) / 2 - 230 = -205. With no work area the
  // negative start stays as it is.
  EXPECT_EQ(about.ops, (std::vector<std::string>{"center", "set_position -315,-205"}));

  // Any question the main window cannot answer leaves the window centred.
  struct Broken {
    Result<WindowPosition> position;
    Result<WindowSize> size;
    Result<double> scale;
  };
  const Status gone = FailedPrecondition("window destroyed: main");
  // Each case breaks exactly one of position, size and scale, and any one of them ends the
  // placement after center.
  for (const Broken& b : {Broken{gone, WindowSize{1, 1}, 1.0}, Broken{WindowPosition{}, gone, 1.0},
                          Broken{WindowPosition{}, WindowSize{1, 1}, gone}}) {
    main.position_ = b.position;
    main.size_ = b.size;
    main.scale_ = b.scale;
    about.ops.clear();
    center_window_over_main(app, about, 320, 460);
    EXPECT_EQ(about.ops, (std::vector<std::string>{"center"}));
  }
}

// A window that fits the work area of the main window's monitor is centred
// over the main window wherever that is, also partly off the screen. Along an
// axis where it is larger than that area it is centred too while it starts
// inside the area; one that would start before the area's start (its title
// bar above the top of the screen) starts at the area's start, no further.
TEST(SecondaryWindowPlacement, CentredOverMainUnlessLargerThanTheWorkArea) {
  // Each case gives main's frame and work area at scale 1 and the box to place; placed is the
  // single set_position expected after center.
  struct Case {
    const char* what;
    WindowPosition main_at;
    WindowSize main_size;
    framework::WindowRect area;
    WindowSize box;
    std::string placed;
  };
  // In "feedback taller than the screen", x = 0 + 345 - 220 = 125 and y = 0 + 225 - 380 = -155;
  // since 760 exceeds 600 and -155 < 0, y becomes the area's top, 0. In "a point too high", y =
  // 154 + 300 - 380 = 74, which is before 75, so it moves to 75; with main at 155 the start is
  // exactly 75 and stays. A box that fits, as below a top panel, keeps a start before the area.
  const std::vector<Case> cases = {
      {"feedback over a compact main window at the corner",
       {0, 0},
       {690, 450},
       {0, 0, 1024, 768},
       {440, 760},
       "set_position 125,-155"},
      {"about over a main window in the middle",
       {167, 159},
       {690, 450},
       {0, 0, 1024, 768},
       {320, 460},
       "set_position 352,154"},
      {"feedback below a top panel",
       {0, 0},
       {960, 600},
       {0, 32, 1440, 868},
       {440, 760},
       "set_position 260,-80"},
      {"about past the right and bottom edges",
       {1200, 700},
       {690, 450},
       {0, 0, 1440, 900},
       {320, 460},
       "set_position 1385,695"},
      {"main dragged half off the screen",
       {-1000, -400},
       {690, 450},
       {0, 0, 1440, 900},
       {320, 460},
       "set_position -815,-405"},
      // Taller than the work area, its top above it: moved down to the
      // area's top, and no further.
      {"feedback taller than the screen",
       {0, 0},
       {690, 450},
       {0, 0, 800, 600},
       {440, 760},
       "set_position 125,0"},
      {"feedback taller than the work area, its top above the panel",
       {300, 0},
       {690, 450},
       {0, 32, 1366, 736},
       {440, 760},
       "set_position 425,32"},
      {"feedback a point too high for the work area",
       {0, 154},
       {960, 600},
       {0, 75, 1024, 720},
       {440, 760},
       "set_position 260,75"},
      // Taller than the work area, its top inside it: where it was asked to.
      {"feedback taller than the work area below a panel",
       {300, 200},
       {690, 450},
       {0, 32, 1366, 736},
       {440, 760},
       "set_position 425,45"},
      {"feedback over a main window at (100, 100) on a 720-high work area",
       {100, 100},
       {960, 600},
       {0, 0, 1280, 720},
       {440, 760},
       "set_position 360,20"},
      {"feedback with its top on the area's top",
       {0, 155},
       {960, 600},
       {0, 75, 1024, 720},
       {440, 760},
       "set_position 260,75"},
      // Wider than the work area: the same across.
      {"feedback wider than a narrow monitor, its left end inside it",
       {1500, -100},
       {690, 450},
       {1440, 0, 400, 900},
       {440, 760},
       "set_position 1625,-255"},
      {"feedback wider than a narrow monitor, its left end before it",
       {1300, 100},
       {690, 450},
       {1440, 0, 400, 900},
       {440, 760},
       "set_position 1440,-55"},
  };
  // Each case gets a fresh app and fresh windows, so ops starts empty.
  for (const Case& c : cases) {
    ScriptedApp app;
    ScriptedWindow main("main");
    ScriptedWindow window("feedback");
    app.windows = {&main};
    main.position_ = c.main_at;
    main.size_ = c.main_size;
    main.scale_ = 1.0;
    // Because main's work area succeeds, placement goes through place_over_main, and the placed
    // window's own failing work area is never consulted.
    main.area_ = c.area;
    center_window_over_main(app, window, c.box.width, c.box.height);
    // Across, the same rule applies: 1300 + 345 - 220 = 1425 lies before the area's start at 1440
    // and 440 exceeds 400, so x becomes 1440. A start of 1625, already inside the area, stays.
    EXPECT_EQ(window.ops, (std::vector<std::string>{"center", c.placed})) << c.what;
  }
}

TEST(SecondaryWindowFailures, ReuseAndBuildFailuresAnswerTheirTexts) {
  ScriptedApp app;
  ScriptedWindow about("about");
  ScriptedWindow feedback("feedback");
  app.windows = {&about, &feedback};

  // The existing about window is reused. Its failed show is reported with the show error, and
  // focus is not tried.
  about.show_ = FailedPrecondition("window destroyed: about");
  EXPECT_EQ(open_about_window(app, "x").message(), "show about window: window destroyed: about");
  EXPECT_EQ(about.ops, (std::vector<std::string>{"show"}));  // no focus after a failed show
  about.show_ = Status::Ok();
  about.focus_ = FailedPrecondition("cannot focus");
  // When show succeeds and focus fails, the message carries the focus error instead.
  EXPECT_EQ(open_about_window(app, "x").message(), "show about window: cannot focus");

  // The feedback window tries both and never fails when it exists.
  feedback.show_ = FailedPrecondition("a");
  feedback.focus_ = FailedPrecondition("b");
  // reveal ignores both statuses, so the reused feedback window reports success even though show
  // and focus both failed; both were still tried.
  EXPECT_TRUE(open_feedback_window(app, std::nullopt).ok());
  EXPECT_EQ(feedback.ops, (std::vector<std::string>{"show", "set_focus"}));

  testing::TempDir temp;
  // FakeApp holds no window with either label, so both functions reach create_window, and its
  // "create window: not supported" error is wrapped with each function's prefix.
  testing::FakeApp no_windows(temp.path());  // cannot build windows
  EXPECT_EQ(open_about_window(no_windows, std::nullopt).message(),
            "failed to create about window: create window: not supported");
  EXPECT_EQ(open_feedback_window(no_windows, std::nullopt).message(),
            "failed to create feedback window: create window: not supported");
}

TEST(SecondaryWindowLog, OnlyTheAboutWindowLogsWhatItDoes) {
  // logged_lines collects what the body logs, in order.
  const std::vector<std::string> lines = test::logged_lines([] {
    framework::AppCore::Options options;
    framework::WindowConfig main;
    main.label = "main";
    options.windows = {main};
    // This app has a main window, so the about window is placed over it as well.
    framework::HeadlessApp app(std::move(options));
    (void)app.start();
    (void)open_about_window(app, std::nullopt);
    app.run_until_idle();
    (void)open_about_window(app, std::nullopt);
    (void)app.finish_page_load("about");
    app.run_until_idle();
    (void)open_feedback_window(app, std::nullopt);
    app.run_until_idle();
    testing::TempDir temp;
    testing::FakeApp no_windows(temp.path());
    (void)open_about_window(no_windows, std::nullopt);
    (void)open_feedback_window(no_windows, std::nullopt);
  });
  // The first open logs the request and the creation, but its own direct reveal logs nothing; the
  // new window's page load logs once the queue runs. The reuse line comes from the second open,
  // and finish_page_load logs again. The feedback calls add nothing, and the failing about build
  // adds the request and the error.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO][kavro_desk] [window:about] open requested",
                       "[INFO][kavro_desk] [window:about] created, reveal armed on page load",
                       "[INFO][kavro_desk] [window:about] page load finished, revealing",
                       "[INFO][kavro_desk] [window:about] open requested",
                       "[INFO][kavro_desk] [window:about] reusing existing window, reveal ok=true",
                       "[INFO][kavro_desk] [window:about] page load finished, revealing",
                       "[INFO][kavro_desk] [window:about] open requested",
                       "[ERROR][kavro_desk] [window:about] build failed: create window: not "
                       "supported",
                   }));
}

}  // namespace
}  // namespace kavro::shell
