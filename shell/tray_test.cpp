// shell/tray_test.cpp
// The tray menu, its tooltip and its choices on the headless App, driven as
// the page drives them: reports through the command live_translation_update_tray
// and choices in the menu.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <set>

#include "framework/font_coverage_fake.h"
#include "shell/headless_dispatch_test_fixture.h"
#include "shell/log_capture_test_support.h"
#include "shell/tray_icon.h"
#include "shell/tray_test_labels.h"
#include "testing/fake_app.h"

namespace kavro::shell {
namespace {

using test::HeadlessDispatchTest;

// The menu's labels in both languages.
using namespace test;  // NOLINT(build/namespaces)

struct Labels {
  std::string start, pause, resume, stop, show_main, subtitles, quit;
};
const Labels kEnglishLabels{kStart, kPause, kResume, kStop, kShowMain, kSubtitles, kQuit};
const Labels kChineseLabels{kStartZh,    kPauseZh,     kResumeZh, kStopZh,
                            kShowMainZh, kSubtitlesZh, kQuitZh};

// Decodes UTF-8 text into code points (the test's own texts: well formed).
std::u32string utf8_to_u32(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// The menu where every sign is drawn, less the `lacking` signs.
Json expected_menu_in(const Labels& l, const std::string& status, bool recording, bool paused,
                      const std::vector<TraySign>& lacking = {}) {
  auto item = [&lacking](const char* id, const std::string& label, bool enabled) {
    return Json{{"id", id}, {"label", without_signs(label, lacking)}, {"enabled", enabled}};
  };
  const Json separator = {{"separator", true}};
  return Json::array(
      {item("tray_elapsed", status, false), item("start_live_recording", l.start, !recording),
       separator, item("pause_live_recording", paused ? l.resume : l.pause, recording),
       item("stop_live_recording", l.stop, recording), separator,
       item("show_main", l.show_main, true), item("show_subtitles", l.subtitles, true), separator,
       item("quit", l.quit, true)});
}

// Before the page has told its language: the Chinese labels.
Json expected_menu(const std::string& status, bool recording, bool paused) {
  return expected_menu_in(kChineseLabels, status, recording, paused);
}

TEST(TrayText, ElapsedTimeHasNoHourField) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "00:00"}, {59, "00:59"}, {125, "02:05"}, {3725, "62:05"}, {36000, "600:00"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_tray_elapsed(secs), text) << secs;
}

// The fonts of three desktops: one that draws every sign (with Symbola),
// one with DejaVu alone, and one whose fonts draw none of them.
struct Fonts {
  const char* what;
  std::vector<TraySign> lacking;
};
const std::vector<Fonts> kDesktops = {
    {"every sign drawn", {}}, {"DejaVu alone", kSignsDejaVuLacks}, {"no sign drawn", kEverySign}};

std::set<char32_t> code_points(const std::vector<TraySign>& signs) {
  std::set<char32_t> out;
  for (const TraySign& sign : signs) out.insert(sign.code_point);
  return out;
}

TEST(TrayText, StatusLineFollowsTheLanguageAndTheTooltipIsEnglish) {
  using live_translation::TrayLanguage;
  struct Case {
    live_translation::TrayUpdatePayload payload;
    TrayLanguage language;
    std::string status;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {{false, false, 0}, TrayLanguage::kUnreported, "Kavro", "Kavro"},
      {{false, false, 0}, TrayLanguage::kEnglish, "Kavro", "Kavro"},
      {{false, true, 40}, TrayLanguage::kChinese, "Kavro", "Kavro"},
      // Before the page has told its language: a Chinese status line.
      {{true, false, 0}, TrayLanguage::kUnreported, kRecordingPrefixZh + "00:00",
       kRecordingTooltip + "0:00"},
      {{true, false, 3725}, TrayLanguage::kUnreported, kRecordingPrefixZh + "62:05",
       kRecordingTooltip + "62:05"},
      {{true, true, 125}, TrayLanguage::kUnreported, kPausedPrefixZh + "02:05",
       "Kavro \u2014 125s paused"},
      {{true, false, 65}, TrayLanguage::kEnglish, kRecordingPrefix + "01:05",
       kRecordingTooltip + "1:05"},
      {{true, true, 125}, TrayLanguage::kEnglish, kPausedPrefix + "02:05",
       "Kavro \u2014 125s paused"},
      // A page in Chinese: the status line in Chinese, the tooltip in English.
      {{true, false, 65}, TrayLanguage::kChinese, kRecordingPrefixZh + "01:05",
       kRecordingTooltip + "1:05"},
      {{true, false, 3600}, TrayLanguage::kChinese, kRecordingPrefixZh + "60:00",
       kRecordingTooltip + "60:00"},
      {{true, true, 125}, TrayLanguage::kChinese, kPausedPrefixZh + "02:05",
       "Kavro \u2014 125s paused"},
  };
  for (const Fonts& desktop : kDesktops) {
    framework::FakeFontCoverage fonts;
    fonts.lack(code_points(desktop.lacking));
    const bool record_sign = fonts.covers(live::kTooltipRecordSign);
    for (const Case& c : cases) {
      const TrayUiState state{c.payload.elapsed_secs, c.payload.recording, c.payload.paused,
                              c.language};
      EXPECT_EQ(tray_status_line(state, fonts), without_signs(c.status, desktop.lacking))
          << desktop.what;
      EXPECT_EQ(live_translation::tray_tooltip(c.payload, record_sign),
                without_signs(c.tooltip, desktop.lacking))
          << desktop.what;
    }
    // No label or tooltip carries a sign that the fonts lack, nor a
    // variation selector (U+FE0F).
    const auto drawable = [&desktop](const std::string& text) {
      for (const char32_t c : std::u32string(utf8_to_u32(text))) {
        if (c == 0xFE0F) return false;
        for (const TraySign& sign : desktop.lacking) {
          if (c == sign.code_point) return false;
        }
      }
      return true;
    };
    for (const TrayLanguage language :
         {TrayLanguage::kUnreported, TrayLanguage::kEnglish, TrayLanguage::kChinese}) {
      for (const TrayUiState& state : {TrayUiState{5, true, true, language},
                                       TrayUiState{5, true, false, language}}) {
        for (const Json& item :
             Json(framework::tray_menu_to_json(build_tray_menu(state, fonts)))) {
          EXPECT_TRUE(drawable(item.value("label", ""))) << item << desktop.what;
        }
        EXPECT_TRUE(drawable(live_translation::tray_tooltip({true, state.paused, 5}, record_sign)))
            << desktop.what;
      }
    }
  }
}

class TrayTest : public HeadlessDispatchTest {
 protected:
  void set_up_tray(TrayServices services = {}) {
    ASSERT_TRUE(setup_tray(*app_, default_window_icon(), fonts_, std::move(services)).ok());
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
  EXPECT_EQ(setup_tray(*app_, default_window_icon(), fonts_, {}).message(),
            "a tray icon with the id `main-tray` already exists");
}

// Reports without a language, as the page's own record has them: the menu's
// Chinese labels and the English tooltip.
TEST_F(TrayTest, EveryReportShowsItsRunningTimeInTheMenuAndTheTooltip) {
  set_up_tray();
  ASSERT_TRUE(report(true, false, 0).ok());
  EXPECT_EQ(menu(), expected_menu(kRecordingPrefixZh + "00:00", true, false));
  EXPECT_EQ(tooltip(), kRecordingTooltip + "0:00");

  // Same flags, later time: the status line follows too, not only the tooltip.
  ASSERT_TRUE(report(true, false, 65).ok());
  EXPECT_EQ(menu(), expected_menu(kRecordingPrefixZh + "01:05", true, false));
  EXPECT_EQ(tooltip(), kRecordingTooltip + "1:05");

  ASSERT_TRUE(report(true, true, 125).ok());
  EXPECT_EQ(menu(), expected_menu(kPausedPrefixZh + "02:05", true, true));
  EXPECT_EQ(tooltip(), "Kavro \u2014 125s paused");
  ASSERT_TRUE(report(true, true, 126).ok());  // paused time that still moves is shown as is
  EXPECT_EQ(menu()[0]["label"], kPausedPrefixZh + "02:06");

  ASSERT_TRUE(report(true, false, 3725).ok());
  EXPECT_EQ(menu()[0]["label"], kRecordingPrefixZh + "62:05");

  ASSERT_TRUE(report(false, false, 0).ok());
  EXPECT_EQ(menu(), expected_menu("Kavro", false, false));
  EXPECT_EQ(tooltip(), "Kavro");
  EXPECT_EQ(states_.app_state().tray_ui(), (TrayUiState{0, false, false}));
}

// The page tells its language with its reports; the menu follows it, and a
// report without it, or with one that is not a string, keeps the last one.
// The tooltip stays in English whatever the page's language.
TEST_F(TrayTest, MenuFollowsThePagesLanguageAndTheTooltipStaysEnglish) {
  set_up_tray();
  EXPECT_EQ(menu(), expected_menu_in(kChineseLabels, "Kavro", false, false));
  const auto tell = [this](const Json& payload) {
    Result<Json> answer = command("live_translation_update_tray", {{"payload", payload}});
    ASSERT_TRUE(answer.ok()) << answer.error();
  };
  struct Case {
    Json payload;
    const Labels& labels;
    std::string status;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {{{"recording", false}, {"paused", false}, {"elapsed_secs", 0}, {"language", "zh-CN"}},
       kChineseLabels, "Kavro", "Kavro"},
      {{{"recording", true}, {"paused", false}, {"elapsed_secs", 65}},
       kChineseLabels, kRecordingPrefixZh + "01:05", kRecordingTooltip + "1:05"},
      {{{"recording", true}, {"paused", true}, {"elapsed_secs", 66}, {"language", "en"}},
       kEnglishLabels, kPausedPrefix + "01:06", "Kavro \u2014 66s paused"},
      {{{"recording", true}, {"paused", true}, {"elapsed_secs", 67}, {"language", 7}},
       kEnglishLabels, kPausedPrefix + "01:07", "Kavro \u2014 67s paused"},
      {{{"recording", true}, {"paused", false}, {"elapsed_secs", 68}, {"language", nullptr}},
       kEnglishLabels, kRecordingPrefix + "01:08", kRecordingTooltip + "1:08"},
      {{{"recording", true}, {"paused", true}, {"elapsed_secs", 69}, {"language", "zh"}},
       kChineseLabels, kPausedPrefixZh + "01:09", "Kavro \u2014 69s paused"},
  };
  for (const Case& c : cases) {
    tell(c.payload);
    EXPECT_EQ(menu(), expected_menu_in(c.labels, c.status, c.payload["recording"],
                                       c.payload["paused"]))
        << c.payload;
    EXPECT_EQ(tooltip(), c.tooltip) << c.payload;
  }
}

// Each sign where an installed font draws it, left out with its blanks where
// none does; the menu and the tooltip follow the fonts at each report.
TEST_F(TrayTest, SignsThatNoInstalledFontDrawsAreLeftOut) {
  set_up_tray();
  EXPECT_EQ(menu(), expected_menu("Kavro", false, false));
  for (const Fonts& desktop : kDesktops) {
    fonts_.lack(code_points(desktop.lacking));
    ASSERT_TRUE(report(true, false, 65).ok());
    EXPECT_EQ(menu(), expected_menu_in(kChineseLabels, kRecordingPrefixZh + "01:05", true, false,
                                       desktop.lacking))
        << desktop.what;
    EXPECT_EQ(tooltip(), without_signs(kRecordingTooltip + "1:05", desktop.lacking))
        << desktop.what;
    ASSERT_TRUE(command("live_translation_update_tray",
                        {{"payload",
                          {{"recording", true},
                           {"paused", true},
                           {"elapsed_secs", 66},
                           {"language", "en"}}}})
                    .ok());
    EXPECT_EQ(menu(), expected_menu_in(kEnglishLabels, kPausedPrefix + "01:06", true, true,
                                       desktop.lacking))
        << desktop.what;
    ASSERT_TRUE(command("live_translation_update_tray",
                        {{"payload",
                          {{"recording", false},
                           {"paused", false},
                           {"elapsed_secs", 0},
                           {"language", "zh-CN"}}}})
                    .ok());
    EXPECT_EQ(menu(), expected_menu_in(kChineseLabels, "Kavro", false, false, desktop.lacking))
        << desktop.what;
  }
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
  ASSERT_TRUE(setup_tray(*app_, std::nullopt, fonts_, {}).ok());
  EXPECT_EQ(app_->tray("main-tray"), nullptr);
  ASSERT_TRUE(report(true, false, 12).ok());
  EXPECT_EQ(states_.app_state().tray_ui(), (TrayUiState{12, true, false}));
  EXPECT_TRUE(rebuild_tray_menu(*app_, states_.app_state(), fonts_).ok());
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
  EXPECT_EQ(menu()[0]["label"], kRecordingPrefixZh + "00:07");
}

TEST(TraySetup, AnAppWithoutATrayAnswersTheFrameworksError) {
  testing::TempDir temp;
  testing::FakeApp app(temp.path());
  const framework::FakeFontCoverage fonts;
  EXPECT_EQ(setup_tray(app, default_window_icon(), fonts, {}).message(), "tray: not supported");
  // Without an icon nothing is reported.
  AppState state;
  EXPECT_TRUE(rebuild_tray_menu(app, state, fonts).ok());
}

TEST(TrayLog, MissingIconAndFailedSubtitlesAreLogged) {
  const std::vector<std::string> lines = test::logged_lines([] {
    testing::TempDir temp;
    testing::FakeApp app(temp.path());
    const framework::FakeFontCoverage fonts;
    (void)setup_tray(app, std::nullopt, fonts, {});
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
