// shell/tray.cpp
#include "shell/tray.h"

#include <cstdio>

#include "base/json_decode.h"
#include "base/log.h"
#include "manifest/app_config.h"
#include "shell/command_table.h"
#include "shell/main_window.h"

namespace kavro::shell {
namespace {

using framework::TrayMenuItem;
using logging::kRootTarget;

// A sign that leads a label, and the label with it: the sign, two blanks and
// the words. Where no installed font draws the sign, the desktop would show
// an empty box in its place, so the label is its words alone; a desktop with
// a font that covers the signs (Debian's fonts-symbola covers every one of
// them) shows each.
struct Sign {
  char32_t code_point;
  const char* text;
};
constexpr Sign kPlaySign{0x25B6, "\u25B6"};        // ▶ start, resume
constexpr Sign kPauseSign{0x23F8, "\u23F8"};       // ⏸ pause, and the paused status line
constexpr Sign kStopSign{0x23F9, "\u23F9"};        // ⏹
constexpr Sign kMainWindowSign{0x25A3, "\u25A3"};  // ▣
constexpr Sign kSubtitlesSign{0x25A4, "\u25A4"};   // ▤
constexpr Sign kPowerSign{0x23FB, "\u23FB"};       // ⏻ quit
constexpr Sign kRedCircle{0x1F534, "\U0001F534"};  // 🔴 the recording status line

std::string with_sign(const framework::FontCoverage& fonts, const Sign& sign, const char* words) {
  if (!fonts.covers(sign.code_point)) return words;
  return std::string(sign.text) + "  " + words;
}

// The menu's words in the page's two languages. The menu follows the page's
// language, where the tray's own labels are Chinese only: a menu in a
// language the user did not choose is a plainly wrong result. Until the page
// has reported a language, the Chinese words.
struct TrayTexts {
  const char* recording;
  const char* paused;
  const char* start;
  const char* pause;
  const char* resume;
  const char* stop;
  const char* show_main;
  const char* show_subtitles;
  const char* quit;
};

constexpr TrayTexts kEnglish = {
    "Recording",        "Paused",        "Start recording",  "Pause recording",
    "Resume recording", "Stop and save", "Show main window", "Show live subtitles",
    "Quit Kavro",
};
constexpr TrayTexts kChinese = {
    "\u5F55\u97F3\u4E2D",                    // 录音中
    "\u5DF2\u6682\u505C",                    // 已暂停
    "\u5F00\u542F\u5F55\u97F3",              // 开启录音
    "\u6682\u505C\u5F55\u97F3",              // 暂停录音
    "\u7EE7\u7EED\u5F55\u97F3",              // 继续录音
    "\u505C\u6B62\u5E76\u4FDD\u5B58",        // 停止并保存
    "\u663E\u793A\u4E3B\u7A97\u53E3",        // 显示主窗口
    "\u663E\u793A\u5B9E\u65F6\u5B57\u5E55",  // 显示实时字幕
    "\u9000\u51FA Kavro",                    // 退出 Kavro
};

const TrayTexts& texts_for(const TrayUiState& state) {
  return state.language == live::TrayLanguage::kEnglish ? kEnglish : kChinese;
}

constexpr char kIdleText[] = "Kavro";

}  // namespace

std::string format_tray_elapsed(uint64_t elapsed_secs) {
  char text[32];
  std::snprintf(text, sizeof(text), "%02llu:%02llu",
                static_cast<unsigned long long>(elapsed_secs / 60),
                static_cast<unsigned long long>(elapsed_secs % 60));
  return text;
}

std::string tray_status_line(const TrayUiState& state, const framework::FontCoverage& fonts) {
  if (!state.recording) return kIdleText;
  const TrayTexts& texts = texts_for(state);
  const std::string words = state.paused ? with_sign(fonts, kPauseSign, texts.paused)
                                         : with_sign(fonts, kRedCircle, texts.recording);
  return words + "  " + format_tray_elapsed(state.elapsed_secs);
}

framework::TrayMenu build_tray_menu(const TrayUiState& state,
                                    const framework::FontCoverage& fonts) {
  const bool recording = state.recording;
  const TrayTexts& texts = texts_for(state);
  return {
      TrayMenuItem::item("tray_elapsed", tray_status_line(state, fonts), false),
      TrayMenuItem::item("start_live_recording", with_sign(fonts, kPlaySign, texts.start),
                         !recording),
      TrayMenuItem::separator(),
      TrayMenuItem::item("pause_live_recording",
                         state.paused ? with_sign(fonts, kPlaySign, texts.resume)
                                      : with_sign(fonts, kPauseSign, texts.pause),
                         recording),
      TrayMenuItem::item("stop_live_recording", with_sign(fonts, kStopSign, texts.stop), recording),
      TrayMenuItem::separator(),
      TrayMenuItem::item("show_main", with_sign(fonts, kMainWindowSign, texts.show_main), true),
      TrayMenuItem::item("show_subtitles", with_sign(fonts, kSubtitlesSign, texts.show_subtitles),
                         true),
      TrayMenuItem::separator(),
      TrayMenuItem::item("quit", with_sign(fonts, kPowerSign, texts.quit), true),
  };
}

Status setup_tray(framework::App& app, const std::optional<framework::TrayImage>& icon,
                  const framework::FontCoverage& fonts, TrayServices services) {
  if (!icon || !icon->valid()) {
    logging::log_warn(kRootTarget, "No default window icon available for the tray");
    return Status::Ok();
  }
  framework::TrayIconOptions options;
  options.id = kTrayId;
  options.title = manifest::kProductName;
  options.icon = *icon;
  options.tooltip = kIdleText;
  options.menu = build_tray_menu(TrayUiState{}, fonts);
  options.menu_on_left_click = true;
  options.on_menu = [&app, services = std::move(services)](const std::string& item_id) {
    handle_tray_menu_event(app, services, item_id);
  };
  Result<framework::TrayIcon*> created = app.create_tray(std::move(options));
  if (!created.ok()) return created.status();
  // No tray host yet is no failure: the icon shows once one starts.
  if (Status shown = (*created)->showing(); !shown.ok()) {
    logging::log_warn(kRootTarget, "Tray icon not shown: " + shown.message() +
                                       "; it shows when a tray host starts");
  }
  return Status::Ok();
}

Status rebuild_tray_menu(framework::App& app, const AppState& state,
                         const framework::FontCoverage& fonts) {
  framework::TrayIcon* icon = app.tray(kTrayId);
  if (icon == nullptr) return Status::Ok();
  const TrayUiState copy = state.tray_ui();  // the lock is released again here
  return icon->set_menu(build_tray_menu(copy, fonts));
}

void handle_tray_menu_event(framework::App& app, const TrayServices& services,
                            std::string_view item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "show_main") {
    show_main_window(app);
  } else if (item_id == "show_subtitles") {
    bool show = true;
    if (framework::Window* subtitles = app.window(kLiveSubtitlesLabel)) {
      Result<bool> visible = subtitles->is_visible();
      show = !(visible.ok() && *visible);
    }
    Status toggled = services.show_subtitles
                         ? services.show_subtitles(app, show)
                         : unavailable_in_this_build("live_translation_show_subtitles");
    if (!toggled.ok()) {
      logging::log_error(kRootTarget, "Failed to toggle live subtitles: " + toggled.message());
    }
  } else if (item_id == "start_live_recording") {
    app.emit(kTrayActionEvent, "start");
  } else if (item_id == "pause_live_recording") {
    app.emit(kTrayActionEvent, "pause");  // also while the item offers to resume
  } else if (item_id == "stop_live_recording") {
    app.emit(kTrayActionEvent, "stop");
  }
}

}  // namespace kavro::shell

namespace kavro::live_translation {

Status live_translation_update_tray(framework::App& app, shell::AppState& state,
                                    const framework::FontCoverage& fonts,
                                    const TrayUpdatePayload& payload) {
  // A report without the page's language keeps the one last reported.
  const live::TrayLanguage language =
      payload.language ? live::tray_language(*payload.language) : state.tray_ui().language;
  if (framework::TrayIcon* icon = app.tray(shell::kTrayId)) {
    KAVRO_RETURN_IF_ERROR(
        icon->set_tooltip(tray_tooltip(payload, fonts.covers(live::kTooltipRecordSign))));
  }
  state.set_tray_ui(
      shell::TrayUiState{payload.elapsed_secs, payload.recording, payload.paused, language});
  // At every report, not only when recording or paused change: rebuilt only
  // then, the status line would go on showing the time of the last start or
  // pause ("00:00" ten minutes into a recording), a plainly wrong result; and
  // a change of the page's language reaches the menu at once.
  return shell::rebuild_tray_menu(app, state, fonts);
}

}  // namespace kavro::live_translation
