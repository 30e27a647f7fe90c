// shell/tray.h
// The tray icon `main-tray` and its menu: whether a live recording runs and
// for how long, start / pause or resume / stop (told to the page through the
// event `live-translation-tray-action`), show the main window, toggle the
// live subtitles and quit. The page reports the recording state with the
// command `live_translation_update_tray`, which updates the tooltip and
// rebuilds the menu at every report, so the running time in the status line
// follows each report. The menu speaks the page's language, which the page
// tells with its reports (until it has, Chinese); the tooltip is English
// whatever that language. Each label and the recording tooltip lead with their
// sign (▶ ⏸ ⏹ ▣ ▤ ⏻, 🔴 in the status line, ⏺ in the tooltip) where an
// installed font draws it (`fonts`), and with their words alone where none
// does.
//
//   TrayServices services;   // live_translation_show_subtitles when built
//   Status s = setup_tray(app, default_window_icon(), fonts, services);  // setup hook
//   // later, on each report of the page:
//   live_translation::live_translation_update_tray(app, states.app_state(), fonts, payload);
//
// Threading: the menu handler runs on the main loop; the rest may run on any
// thread. tray_ui's lock is held only to copy or store the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "framework/font_coverage.h"
#include "framework/tray.h"
#include "live/tray_payload.h"
#include "shell/app_state.h"

namespace kavro::shell {

inline constexpr char kTrayId[] = "main-tray";
inline constexpr char kTrayActionEvent[] = "live-translation-tray-action";
inline constexpr char kLiveSubtitlesLabel[] = "live-subtitles";

// What the tray calls in other subsystems; an empty member answers
// "<command>: not available in this build".
struct TrayServices {
  // live_translation_show_subtitles: shows (creating it) or hides the
  // live-subtitles window.
  std::function<Status(framework::App&, bool show)> show_subtitles;
};

// Whole minutes with at least two digits, ":", seconds with two: 3725 -> "62:05".
std::string format_tray_elapsed(uint64_t elapsed_secs);
// "Kavro"; "🔴  录音中  MM:SS" while recording, "⏸  已暂停  MM:SS" while
// paused; for a page in English "🔴  Recording  MM:SS" and "⏸  Paused  MM:SS".
// A sign no font in `fonts` covers is left out with its two blanks.
std::string tray_status_line(const TrayUiState& state, const framework::FontCoverage& fonts);
// The seven items and three separators for `state`, in its language, with
// the signs that `fonts` covers.
framework::TrayMenu build_tray_menu(const TrayUiState& state, const framework::FontCoverage& fonts);

// Creates the icon with the idle menu and the tooltip "Kavro". Without an
// icon image it logs the warning "No default window icon available for the
// tray" and creates nothing (success). Otherwise answers the framework's
// error, such as "cannot connect to the D-Bus session bus: ...". An icon that
// no tray host shows yet is logged as a warning ("Tray icon not shown: <why>;
// it shows when a tray host starts") and kept. `fonts` outlives the icon.
Status setup_tray(framework::App& app, const std::optional<framework::TrayImage>& icon,
                  const framework::FontCoverage& fonts, TrayServices services);

// Gives the icon a menu built from the stored state; success without an icon.
Status rebuild_tray_menu(framework::App& app, const AppState& state,
                         const framework::FontCoverage& fonts);

// What a choice in the menu does (main loop): quit exits with code 0,
// show_main shows the main window, show_subtitles toggles the subtitles
// window, start / pause / stop emit the tray action event; other ids do
// nothing. Failures are logged, never answered.
void handle_tray_menu_event(framework::App& app, const TrayServices& services,
                            std::string_view item_id);

}  // namespace kavro::shell

namespace kavro::live_translation {

// The page's report and the tooltip belong to the live subsystem.
using live::decode_tray_update_payload;
using live::tray_tooltip;
using live::TrayLanguage;
using live::TrayUpdatePayload;

// Body of `live_translation_update_tray`: sets the tooltip (a failure is the
// answer, and nothing is stored), stores the state, then rebuilds the menu and
// answers its result.
Status live_translation_update_tray(framework::App& app, shell::AppState& state,
                                    const framework::FontCoverage& fonts,
                                    const TrayUpdatePayload& payload);

}  // namespace kavro::live_translation
