// shell/tray_test.cpp
// The tray menu, its tooltip and its choices on the headless App, driven as
// the page drives them: reports through the command live_translation_update_tray
// and choices in the menu.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include "shell/headless_dispatch_test_fixture.h"
#include "shell/log_capture_test_support.h"
#include "shell/tray_icon.h"
#include "shell/tray_test_labels.h"
#include "testing/fake_app.h"

namespace kavro::shell {
namespace {

using test::HeadlessDispatchTest;

using test::kStart;
using test::kPause;
using test::kResume;
using test::kStop;
using test::kShowMain;
using test::kSubtitles;
using test::kQuit;
using test::kRecordingPrefix;
using test::kPausedPrefix;

Json expected_menu(const std::string& status, bool recording, bool paused) {
  auto item = [](const char* id, const std::string& label, bool enabled) {
    return Json{{"id", id}, {"label", label}, {"enabled", enabled}};
  };
  const Json separator = {{"separator", true}};
  return Json::array(
      {item("tray_elapsed", status, false), item("start_live_recording", kStart, !recording),
       separator, item("pause_live_recording", paused ? kResume : kPause, recording),
       item("stop_live_recording", kStop, recording), separator, item("show_main", kShowMain, true),
       item("show_subtitles", kSubtitles, true), separator, item("quit", kQuit, true)});
}

TEST(TrayText, ElapsedTimeHasNoHourField) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "00:00"}, {59, "00:59"}, {125, "02:05"}, {3725, "62:05"}, {36000, "600:00"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_tray_elapsed(secs), text) << secs;
}

TEST(TrayText, StatusLineAndTooltipFollowTheState) {
  struct Case {
    live_translation::TrayUpdatePayload payload;
    std::string status;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {{false, false, 0}, "Kavro", "Kavro"},
      {{false, true, 40}, "Kavro", "Kavro"},
      {{true, false, 0}, kRecordingPrefix + "00:00", "Kavro \u2014 \u23FA Recording  0:00"},
      {{true, false, 65}, kRecordingPrefix + "01:05", "Kavro \u2014 \u23FA Recording  1:05"},
      {{true, false, 3725}, kRecordingPrefix + "62:05", "Kavro \u2014 \u23FA Recording  62:05"},
      {{true, true, 125}, kPausedPrefix + "02:05", "Kavro \u2014 125s paused"},
  };
  for (const Case& c : cases) {
    const TrayUiState state{c.payload.elapsed_secs, c.payload.recording, c.payload.paused};
    EXPECT_EQ(tray_status_line(state), c.status);
    EXPECT_EQ(live_translation::tray_tooltip(c.payload), c.tooltip);
  }
  // No label carries a variation selector (U+FE0F).
  for (const Json& item : Json(framework::tray_menu_to_json(build_tray_menu({5, true, true})))) {
    EXPECT_EQ(item.value("label", "").find("\uFE0F"), std::string::npos) << item;
  }
}

class TrayTest : public HeadlessDispatchTest {
 protected:
  void set_up_tray(TrayServices services = {}) {
    ASSERT_TRUE(setup_tray(*app_, default_window_icon(), std::move(services)).ok());
    ASSERT_NE(tray(), nullptr);
  }
  Status report(bool recording, bool paused, uint64_t elapsed) {
    Result<Json> answer = command(
        "live_translation_update_tray",
        {{"payload", {{"recording", recording}, {"paused", paused}, {"elapsed_secs", elapsed}}}});
    if (!answer.ok()) return answer.status();
    EXPECT_EQ(*answer, Json(nullptr));
    return Status::Ok();
  }
  Json menu() { return tray()->state()["menu"]; }
  std::string tooltip() { return tray()->state()["tooltip"]; }
  std::vector<Json> actions() {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_named(kTrayActionEvent)) out.push_back(payload);
    return out;
  }
};

TEST_F(TrayTest, StartsIdleWithTheIconAndTheTooltipKavro) {
  set_up_tray();
  EXPECT_EQ(menu(), expected_menu("Kavro", false, false));
  EXPECT_EQ(tooltip(), "Kavro");
  const std::vector<Json> journal = app_->journal();
  auto created = std::find_if(journal.begin(), journal.end(),
                              [](const Json& e) { return e.value("action", "") == "create"; });
  ASSERT_NE(created, journal.end());
  EXPECT_EQ((*created)["tray"], "main-tray");
  EXPECT_EQ((*created)["title"], "Kavro");
  EXPECT_EQ((*created)["menu_on_left_click"], true);
  EXPECT_EQ((*created)["icon"], (Json{{"width", 32}, {"height", 32}}));
  // The icon is made once: a second one of that id is refused.
  EXPECT_EQ(setup_tray(*app_, default_window_icon(), {}).message(),
            "a tray icon with the id `main-tray` already exists");
}

TEST_F(TrayTest, EveryReportShowsItsRunningTimeInTheMenuAndTheTooltip) {
  set_up_tray();
  ASSERT_TRUE(report(true, false, 0).ok());
  EXPECT_EQ(menu(), expected_menu(kRecordingPrefix + "00:00", true, false));
  EXPECT_EQ(tooltip(), "Kavro \u2014 \u23FA Recording  0:00");

  // Same flags, later time: the status line follows too, not only the tooltip.
  ASSERT_TRUE(report(true, false, 65).ok());
  EXPECT_EQ(menu(), expected_menu(kRecordingPrefix + "01:05", true, false));
  EXPECT_EQ(tooltip(), "Kavro \u2014 \u23FA Recording  1:05");

  ASSERT_TRUE(report(true, true, 125).ok());
  EXPECT_EQ(menu(), expected_menu(kPausedPrefix + "02:05", true, true));
  EXPECT_EQ(tooltip(), "Kavro \u2014 125s paused");
  ASSERT_TRUE(report(true, true, 126).ok());  // paused time that still moves is shown as is
  EXPECT_EQ(menu()[0]["label"], kPausedPrefix + "02:06");

  ASSERT_TRUE(report(true, false, 3725).ok());
  EXPECT_EQ(menu()[0]["label"], kRecordingPrefix + "62:05");

  ASSERT_TRUE(report(false, false, 0).ok());
  EXPECT_EQ(menu(), expected_menu("Kavro", false, false));
  EXPECT_EQ(tooltip(), "Kavro");
  EXPECT_EQ(states_.app_state().tray_ui(), (TrayUiState{0, false, false}));
}

TEST_F(TrayTest, ChoicesEmitTheActionsShowMainAndQuitWithCodeZero) {
  set_up_tray();
  ASSERT_TRUE(tray()->click("start_live_recording").ok());
  app_->run_until_idle();
  ASSERT_TRUE(report(true, false, 30).ok());
  ASSERT_TRUE(tray()->click("pause_live_recording").ok());
  app_->run_until_idle();
  ASSERT_TRUE(report(true, true, 31).ok());
  ASSERT_TRUE(tray()->click("pause_live_recording").ok());  // reads "resume", still "pause"
  ASSERT_TRUE(tray()->click("stop_live_recording").ok());
  app_->run_until_idle();
  EXPECT_EQ(actions(), (std::vector<Json>{"start", "pause", "pause", "stop"}));
  // Every page got them.
  size_t to_main = 0;
  for (const Json& e : app_->journal_of("main")) {
    if (e.value("event", "") == kTrayActionEvent && e.value("op", "") == "emit") ++to_main;
  }
  EXPECT_EQ(to_main, 4u);

  // Neither the status line nor a disabled item can be chosen.
  EXPECT_EQ(tray()->click("tray_elapsed").message(), "tray menu item tray_elapsed is disabled");
  handle_tray_menu_event(*app_, {}, "tray_elapsed");
  handle_tray_menu_event(*app_, {}, "no_such_item");
  EXPECT_EQ(actions().size(), 4u);

  ASSERT_TRUE(app_->window("main")->hide().ok());
  ASSERT_TRUE(tray()->click("show_main").ok());
  app_->run_until_idle();
  EXPECT_TRUE(app_->window_state("main")->visible);
  EXPECT_TRUE(app_->window_state("main")->focused);
  EXPECT_FALSE(app_->exited());

  // Quitting while a recording runs ends the program with code 0.
  ASSERT_TRUE(tray()->click("quit").ok());
  app_->run_until_idle();
  EXPECT_TRUE(app_->exited());
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(TrayTest, SubtitlesAreShownUnlessTheirWindowIsVisible) {
  std::vector<bool> wishes;
  TrayServices services;
  services.show_subtitles = [&wishes](framework::App&, bool show) {
    wishes.push_back(show);
    return Status::Ok();
  };
  set_up_tray(services);
  ASSERT_TRUE(tray()->click("show_subtitles").ok());  // no window yet
  app_->run_until_idle();
  framework::WindowConfig subtitles;
  subtitles.label = kLiveSubtitlesLabel;
  ASSERT_TRUE(app_->create_window(subtitles).ok());
  ASSERT_TRUE(tray()->click("show_subtitles").ok());  // visible
  app_->run_until_idle();
  ASSERT_TRUE(app_->window(kLiveSubtitlesLabel)->hide().ok());
  ASSERT_TRUE(tray()->click("show_subtitles").ok());  // hidden
  app_->run_until_idle();
  EXPECT_EQ(wishes, (std::vector<bool>{true, false, true}));
}

TEST_F(TrayTest, WithoutAnIconThereIsNoTrayAndReportsStillSucceed) {
  ASSERT_TRUE(setup_tray(*app_, std::nullopt, {}).ok());
  EXPECT_EQ(app_->tray("main-tray"), nullptr);
  ASSERT_TRUE(report(true, false, 12).ok());
  EXPECT_EQ(states_.app_state().tray_ui(), (TrayUiState{12, true, false}));
  EXPECT_TRUE(rebuild_tray_menu(*app_, states_.app_state()).ok());
}

TEST_F(TrayTest, MalformedReportsAreRefusedAndChangeNothing) {
  set_up_tray();
  ASSERT_TRUE(report(true, false, 7).ok());
  const std::string prefix = "invalid args `payload` for command `live_translation_update_tray`: ";
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(),
       prefix + "command live_translation_update_tray missing required key payload"},
      {{{"payload", {{"recording", true}, {"elapsed_secs", 3}}}},
       prefix + "missing field `paused`"},
      {{{"payload", {{"recording", "yes"}, {"paused", false}, {"elapsed_secs", 3}}}},
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {{{"payload", {{"recording", true}, {"paused", false}, {"elapsed_secs", -3}}}},
       prefix + "invalid value: integer `-3`, expected u64"},
      {{{"payload", "recording"}},
       prefix + "invalid type: string \"recording\", expected struct TrayUpdatePayload"},
  };
  for (const auto& [args, text] : cases) {
    Result<Json> answer = command("live_translation_update_tray", args);
    ASSERT_FALSE(answer.ok()) << args;
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_EQ(states_.app_state().tray_ui(), (TrayUiState{7, true, false}));
  EXPECT_EQ(menu()[0]["label"], kRecordingPrefix + "00:07");
}

TEST(TraySetup, AnAppWithoutATrayAnswersTheFrameworksError) {
  testing::TempDir temp;
  testing::FakeApp app(temp.path());
  EXPECT_EQ(setup_tray(app, default_window_icon(), {}).message(), "tray: not supported");
  // Without an icon nothing is reported.
  AppState state;
  EXPECT_TRUE(rebuild_tray_menu(app, state).ok());
}

TEST(TrayLog, MissingIconAndFailedSubtitlesAreLogged) {
  const std::vector<std::string> lines = test::logged_lines([] {
    testing::TempDir temp;
    testing::FakeApp app(temp.path());
    (void)setup_tray(app, std::nullopt, {});
    handle_tray_menu_event(app, {}, "show_subtitles");
    TrayServices failing;
    failing.show_subtitles = [](framework::App&, bool) {
      return Error("window destroyed: live-subtitles");
    };
    handle_tray_menu_event(app, failing, "show_subtitles");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[WARN][kavro_desk] No default window icon available for the tray",
                       "[ERROR][kavro_desk] Failed to toggle live subtitles: "
                       "live_translation_show_subtitles: not available in this build",
                       "[ERROR][kavro_desk] Failed to toggle live subtitles: window destroyed: "
                       "live-subtitles"}));
}

}  // namespace
}  // namespace kavro::shell
