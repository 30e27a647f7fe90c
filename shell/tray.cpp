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

// The menu's words in the page's two languages. The menu follows the page's
// language, where the tray's own labels are Chinese only: a menu in a
// language the user did not choose is a plainly wrong result. Until the page
// has reported a language, the Chinese labels. The play sign ▶ and the two
// window signs ▣ and ▤ lead their labels; the pause, stop, record and power
// signs and the red circle are left out, since the desktop's default fonts
// (DejaVu) lack them and would draw each as an empty box.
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
    "Recording",
    "Paused",
    "\u25B6  Start recording",
    "Pause recording",
    "\u25B6  Resume recording",
    "Stop and save",
    "\u25A3  Show main window",
    "\u25A4  Show live subtitles",
    "Quit Kavro",
};
constexpr TrayTexts kChinese = {
    "\u5F55\u97F3\u4E2D",                            // 录音中
    "\u5DF2\u6682\u505C",                            // 已暂停
    "\u25B6  \u5F00\u542F\u5F55\u97F3",              // 开启录音
    "\u6682\u505C\u5F55\u97F3",                      // 暂停录音
    "\u25B6  \u7EE7\u7EED\u5F55\u97F3",              // 继续录音
    "\u505C\u6B62\u5E76\u4FDD\u5B58",                // 停止并保存
    "\u25A3  \u663E\u793A\u4E3B\u7A97\u53E3",        // 显示主窗口
    "\u25A4  \u663E\u793A\u5B9E\u65F6\u5B57\u5E55",  // 显示实时字幕
    "\u9000\u51FA Kavro",                            // 退出 Kavro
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

std::string tray_status_line(const TrayUiState& state) {
  if (!state.recording) return kIdleText;
  const TrayTexts& texts = texts_for(state);
  return std::string(state.paused ? texts.paused : texts.recording) + "  " +
         format_tray_elapsed(state.elapsed_secs);
}

framework::TrayMenu build_tray_menu(const TrayUiState& state) {
  const bool recording = state.recording;
  const TrayTexts& texts = texts_for(state);
  return {
      TrayMenuItem::item("tray_elapsed", tray_status_line(state), false),
      TrayMenuItem::item("start_live_recording", texts.start, !recording),
      TrayMenuItem::separator(),
      TrayMenuItem::item("pause_live_recording", state.paused ? texts.resume : texts.pause,
                         recording),
      TrayMenuItem::item("stop_live_recording", texts.stop, recording),
      TrayMenuItem::separator(),
      TrayMenuItem::item("show_main", texts.show_main, true),
      TrayMenuItem::item("show_subtitles", texts.show_subtitles, true),
      TrayMenuItem::separator(),
      TrayMenuItem::item("quit", texts.quit, true),
  };
}

Status setup_tray(framework::App& app, const std::optional<framework::TrayImage>& icon,
                  TrayServices services) {
  if (!icon || !icon->valid()) {
    logging::log_warn(kRootTarget, "No default window icon available for the tray");
    return Status::Ok();
  }
  framework::TrayIconOptions options;
  options.id = kTrayId;
  options.title = manifest::kProductName;
  options.icon = *icon;
  options.tooltip = kIdleText;
  options.menu = build_tray_menu(TrayUiState{});
  options.menu_on_left_click = true;
  options.on_menu = [&app, services = std::move(services)](const std::string& item_id) {
    handle_tray_menu_event(app, services, item_id);
  };
  Result<framework::TrayIcon*> created = app.create_tray(std::move(options));
  if (!created.ok()) return created.status();
  return Status::Ok();
}

Status rebuild_tray_menu(framework::App& app, const AppState& state) {
  framework::TrayIcon* icon = app.tray(kTrayId);
  if (icon == nullptr) return Status::Ok();
  const TrayUiState copy = state.tray_ui();  // the lock is released again here
  return icon->set_menu(build_tray_menu(copy));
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
                                    const TrayUpdatePayload& payload) {
  // A report without the page's language keeps the one last reported.
  const live::TrayLanguage language =
      payload.language ? live::tray_language(*payload.language) : state.tray_ui().language;
  if (framework::TrayIcon* icon = app.tray(shell::kTrayId)) {
    KAVRO_RETURN_IF_ERROR(icon->set_tooltip(tray_tooltip(payload)));
  }
  state.set_tray_ui(
      shell::TrayUiState{payload.elapsed_secs, payload.recording, payload.paused, language});
  // At every report, not only when recording or paused change: rebuilt only
  // then, the status line would go on showing the time of the last start or
  // pause ("00:00" ten minutes into a recording), a plainly wrong result; and
  // a change of the page's language reaches the menu at once.
  return shell::rebuild_tray_menu(app, state);
}

}  // namespace kavro::live_translation
