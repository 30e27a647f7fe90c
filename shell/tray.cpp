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

// The labels' symbols, none with a variation selector.
#define KAVRO_PLAY "\u25B6"
#define KAVRO_PAUSE "\u23F8"
#define KAVRO_STOP "\u23F9"
#define KAVRO_WINDOW "\u25A3"
#define KAVRO_SUBTITLES "\u25A4"
#define KAVRO_POWER "\u23FB"
#define KAVRO_RED_CIRCLE "\U0001F534"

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
  if (state.paused) return KAVRO_PAUSE "  已暂停  " + format_tray_elapsed(state.elapsed_secs);
  return KAVRO_RED_CIRCLE "  录音中  " + format_tray_elapsed(state.elapsed_secs);
}

framework::TrayMenu build_tray_menu(const TrayUiState& state) {
  const bool recording = state.recording;
  return {
      TrayMenuItem::item("tray_elapsed", tray_status_line(state), false),
      TrayMenuItem::item("start_live_recording", KAVRO_PLAY "  开启录音", !recording),
      TrayMenuItem::separator(),
      TrayMenuItem::item("pause_live_recording",
                         state.paused ? KAVRO_PLAY "  继续录音" : KAVRO_PAUSE "  暂停录音",
                         recording),
      TrayMenuItem::item("stop_live_recording", KAVRO_STOP "  停止并保存", recording),
      TrayMenuItem::separator(),
      TrayMenuItem::item("show_main", KAVRO_WINDOW "  显示主窗口", true),
      TrayMenuItem::item("show_subtitles", KAVRO_SUBTITLES "  显示实时字幕", true),
      TrayMenuItem::separator(),
      TrayMenuItem::item("quit", KAVRO_POWER "  退出 Kavro", true),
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
  if (framework::TrayIcon* icon = app.tray(shell::kTrayId)) {
    KAVRO_RETURN_IF_ERROR(icon->set_tooltip(tray_tooltip(payload)));
  }
  state.set_tray_ui(shell::TrayUiState{payload.elapsed_secs, payload.recording, payload.paused});
  // Every report, not only a change of recording or paused, so that the
  // status line's running time is the one just reported.
  return shell::rebuild_tray_menu(app, state);
}

}  // namespace kavro::live_translation
