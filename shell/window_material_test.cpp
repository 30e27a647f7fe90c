// shell/window_material_test.cpp
// Window material on Linux: the outcome is always "none", told to the pages
// exactly once and answered by window_effects_mode.
#include "shell/window_material.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/headless_dispatch_test_fixture.h"
#include "shell/log_capture_test_support.h"

namespace kavro::shell {
namespace {

class WindowMaterialTest : public test::HeadlessDispatchTest {
 protected:
  std::vector<Json> effects_events() {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_named(kWindowEffectsEvent)) out.push_back(payload);
    return out;
  }
};

TEST_F(WindowMaterialTest, TheMainWindowGetsNoneOnceAndTheCommandAnswersIt) {
  EXPECT_EQ(command("window_effects_mode").value(), "none");  // before the setup hook's step
  EXPECT_FALSE(services_.window_effects.get().has_value());

  ASSERT_TRUE(apply_main_window_effects(*app_, services_.window_effects).ok());
  EXPECT_EQ(effects_events(), (std::vector<Json>{"none"}));
  EXPECT_EQ(services_.window_effects.get(), WindowEffects::kNone);
  EXPECT_EQ(command("window_effects_mode").value(), "none");
  // The event reached the main window's page.
  size_t to_main = 0;
  for (const Json& e : app_->journal_of("main"))
    to_main += e.value("event", "") == kWindowEffectsEvent;
  EXPECT_EQ(to_main, 1u);

  // Installing again (or the island's material) tells nobody anything new.
  ASSERT_TRUE(apply_window_effects(*app_, services_.window_effects, *app_->window("main")).ok());
  ASSERT_TRUE(apply_island_effects(*app_, *app_->window("main"), 22.0).ok());
  EXPECT_EQ(effects_events().size(), 1u);
}

TEST_F(WindowMaterialTest, FromAnotherThreadTheWorkIsHandedToTheMainLoop) {
  std::thread other(
      [this] { ASSERT_TRUE(apply_main_window_effects(*app_, services_.window_effects).ok()); });
  other.join();
  EXPECT_TRUE(effects_events().empty());  // not yet: it waits for the main loop
  app_->run_until_idle();
  EXPECT_EQ(effects_events(), (std::vector<Json>{"none"}));
}

TEST_F(WindowMaterialTest, TheIslandSetsNoCellAndSendsNoEvent) {
  ASSERT_TRUE(apply_island_effects(*app_, *app_->window("main"), 22.0).ok());
  EXPECT_FALSE(services_.window_effects.get().has_value());
  EXPECT_TRUE(effects_events().empty());
  EXPECT_EQ(command("window_effects_mode").value(), "none");
}

TEST(WindowMaterial, WithoutAMainWindowNothingHappens) {
  framework::HeadlessApp app({});
  std::vector<std::string> events;
  app.add_event_tap([&](std::string_view e, const OrderedJson&) { events.emplace_back(e); });
  ASSERT_TRUE(app.start().ok());
  WindowEffectsCell cell;
  EXPECT_TRUE(apply_main_window_effects(app, cell).ok());
  app.run_until_idle();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(window_effects_mode(cell), "none");
}

TEST(WindowMaterial, TheCellKeepsItsFirstValue) {
  WindowEffectsCell cell;
  EXPECT_FALSE(cell.get().has_value());
  EXPECT_TRUE(cell.set(WindowEffects::kNone));
  EXPECT_FALSE(cell.set(WindowEffects::kVibrancy));
  EXPECT_EQ(cell.get(), WindowEffects::kNone);
  EXPECT_STREQ(window_effects_text(WindowEffects::kVibrancy), "vibrancy");
  EXPECT_STREQ(window_effects_text(WindowEffects::kNone), "none");
}

// Once per process, not at every recording island (every recording start),
// and at info level: the normal state on Linux, not a failure.
TEST(WindowMaterialLog, WhyThereIsNoMaterialIsLoggedOnce) {
  const std::vector<std::string> lines = test::logged_lines([] {
    framework::AppCore::Options options;
    framework::WindowConfig main;
    main.label = "main";
    options.windows = {main};
    framework::HeadlessApp app(std::move(options));
    (void)app.start();
    WindowEffectsCell cell;
    (void)apply_main_window_effects(app, cell);
    (void)apply_island_effects(app, *app.window("main"), 22.0);
    (void)apply_island_effects(app, *app.window("main"), 22.0);
    (void)apply_main_window_effects(app, cell);
    // Off the main thread the routine itself refuses to work, without a word.
    std::thread([&app] { (void)install_native_material(app, *app.window("main")); }).join();
  });
  const std::string line =
      "[INFO][kavro_desk::window_effects] Window vibrancy unavailable: the Linux desktop offers "
      "no native window material";
  EXPECT_EQ(lines, (std::vector<std::string>{line}));
}

}  // namespace
}  // namespace kavro::shell
