// shell/main_window_test.cpp
// Main window control on the headless realisation.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "framework/headless_app.h"

namespace kavro::shell {
namespace {

using framework::HeadlessApp;
using framework::WindowSize;

framework::WindowConfig window_named(std::string label, bool visible = true) {
  framework::WindowConfig config;
  config.label = std::move(label);
  config.width = 690;
  config.height = 450;
  config.min_width = 560;
  config.min_height = 400;
  config.visible = visible;
  return config;
}

std::unique_ptr<HeadlessApp> app_with(std::vector<framework::WindowConfig> windows) {
  framework::AppCore::Options options;
  options.windows = std::move(windows);
  auto app = std::make_unique<HeadlessApp>(std::move(options));
  EXPECT_TRUE(app->start().ok());
  app->run_until_idle();
  return app;
}

// What happened to `label` after `from` records, as "op" names.
std::vector<std::string> ops_since(HeadlessApp& app, size_t from,
                                   const std::string& label = "main") {
  std::vector<Json> all = app.journal();
  std::vector<std::string> ops;
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].value("window", "") == label && all[i].contains("op")) ops.push_back(all[i]["op"]);
    if (!all[i].contains("window") && all[i].contains("op")) ops.push_back(all[i]["op"]);
  }
  return ops;
}

TEST(ShowMainWindow, RestoresAMinimisedHiddenWindowInOrderAndHidesTheIsland) {
  auto app = app_with({window_named("main"), window_named("recording-island")});
  ASSERT_TRUE(app->window("main")->minimize().ok());
  ASSERT_TRUE(app->window("main")->hide().ok());
  const size_t mark = app->journal().size();
  show_main_window(*app);
  EXPECT_EQ(ops_since(*app, mark),
            (std::vector<std::string>{"show_app", "unminimize", "show", "set_focus"}));
  EXPECT_EQ(ops_since(*app, mark, "recording-island"),
            (std::vector<std::string>{"show_app", "hide"}));
  auto main = app->window_state("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
  EXPECT_FALSE(app->window_state("recording-island")->visible);
}

TEST(ShowMainWindow, SkipsTheUnminimiseWhenNotMinimised) {
  auto app = app_with({window_named("main", false)});
  const size_t mark = app->journal().size();
  EXPECT_EQ(*live_translation_show_main(*app), Json(nullptr));
  EXPECT_EQ(ops_since(*app, mark), (std::vector<std::string>{"show_app", "show", "set_focus"}));
}

TEST(ShowMainWindow, WithoutMainStillShowsTheAppAndHidesTheIsland) {
  auto app = app_with({window_named("recording-island")});
  const size_t mark = app->journal().size();
  show_main_window(*app);
  EXPECT_EQ(ops_since(*app, mark, "recording-island"),
            (std::vector<std::string>{"show_app", "hide"}));
}

TEST(CompactWindowMode, SetsTheMinimumThenTheSizeThenCentres) {
  struct Case {
    bool active;
    WindowSize min;
    WindowSize size;
  };
  for (const Case& c : {Case{false, {960, 600}, {960, 600}}, Case{true, {560, 400}, {690, 450}},
                        Case{true, {560, 400}, {690, 450}}}) {
    auto app = app_with({window_named("main")});
    const size_t mark = app->journal().size();
    EXPECT_EQ(*set_compact_window_mode(*app, c.active), Json(nullptr));
    EXPECT_EQ(ops_since(*app, mark),
              (std::vector<std::string>{"set_min_size", "set_size", "center"}));
    auto state = app->window_state("main");
    EXPECT_EQ(state->min_size, std::optional<WindowSize>(c.min));
    EXPECT_EQ(state->size, c.size);
    EXPECT_EQ(state->x, (HeadlessApp::kScreen.width - c.size.width) / 2);
  }
}

TEST(CompactWindowMode, TheSameModeTwiceCentresAgain) {
  auto app = app_with({window_named("main")});
  ASSERT_TRUE(set_compact_window_mode(*app, true).ok());
  ASSERT_TRUE(app->window("main")->set_position(5, 5).ok());
  const size_t mark = app->journal().size();
  ASSERT_TRUE(set_compact_window_mode(*app, true).ok());
  EXPECT_EQ(ops_since(*app, mark),
            (std::vector<std::string>{"set_min_size", "set_size", "center"}));
  EXPECT_EQ(app->window_state("main")->x, (HeadlessApp::kScreen.width - 690) / 2);
}

TEST(CompactWindowMode, WithoutMainAnswersNullAndDoesNothing) {
  auto app = app_with({window_named("about")});
  const size_t mark = app->journal().size();
  EXPECT_EQ(*set_compact_window_mode(*app, false), Json(nullptr));
  EXPECT_EQ(app->journal().size(), mark);
}

}  // namespace
}  // namespace kavro::shell
