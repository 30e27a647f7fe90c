// framework/settings_opener_desktop.cpp
// Every handle is RAII. It reads the settings' entries through GIO and starts
// their programs itself (base/desktop_entry_launch.h), with GLib's spawn: no
// call here touches the session bus.
#include "framework/settings_opener_desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/desktop_entry_launch.h"
#include "base/log.h"

namespace kavro::framework {

const char kNoSoundSettings[] =
    "No sound settings program is installed (GNOME Settings, KDE System Settings or pavucontrol)";
const char kNoCalendarProgram[] =
    "No calendar program is installed (GNOME Calendar, Evolution or KOrganizer)";

namespace {

constexpr char kTarget[] = "kavro_desk::settings";
constexpr char kGnome[] = "gnome-sound-panel.desktop";
constexpr char kKde[] = "kcm_pulseaudio.desktop";
constexpr char kGnomeCalendar[] = "org.gnome.Calendar.desktop";
constexpr char kEvolution[] = "org.gnome.Evolution.desktop";
constexpr char kKOrganizer[] = "org.kde.korganizer.desktop";
constexpr std::array<const char*, 2> kPavucontrol = {"org.pulseaudio.pavucontrol.desktop",
                                                     "pavucontrol.desktop"};
// pavucontrol's tabs (`--tab`, counted from 1): Playback, Recording, Output
// Devices, Input Devices, Configuration. Without one it opens on Playback.
constexpr int kPavucontrolOutputDevices = 3;
constexpr int kPavucontrolInputDevices = 4;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, ObjectUnref>;

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The sound settings that belong to one desktop name.
std::vector<std::string> sound_entries_of(const std::string& desktop) {
  if (desktop == "GNOME" || desktop == "UNITY") return {kGnome};
  if (desktop == "KDE") return {kKde};
  if (desktop == "XFCE") return {kPavucontrol.begin(), kPavucontrol.end()};
  return {};
}

// The calendar programs that belong to one desktop name.
std::vector<std::string> calendar_entries_of(const std::string& desktop) {
  if (desktop == "GNOME" || desktop == "UNITY") return {kGnomeCalendar, kEvolution};
  if (desktop == "KDE") return {kKOrganizer};
  return {};
}

// The IDs of `entries_of` for each desktop of $XDG_CURRENT_DESKTOP in its
// order, then `others`, each ID once.
template <typename EntriesOf>
std::vector<std::string> desktop_first(std::string_view current_desktop, EntriesOf entries_of,
                                       const std::vector<std::string>& others) {
  std::vector<std::string> out;
  std::string_view rest = current_desktop;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    for (const std::string& id : entries_of(upper(rest.substr(0, colon)))) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  for (const std::string& id : others) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

bool is_pavucontrol(const std::string& id) {
  return std::find(kPavucontrol.begin(), kPavucontrol.end(), id) != kPavucontrol.end();
}

// pavucontrol's tab for a kind: its input devices for the microphone, and
// its output devices for "screen" and any other kind (system audio is the
// monitor of the output).
int pavucontrol_tab(std::string_view kind) {
  return kind == "microphone" ? kPavucontrolInputDevices : kPavucontrolOutputDevices;
}

// Starts the entry `info` (pavucontrol's on the tab of `kind`).
//
// Not through GIO's own launch (g_desktop_app_info_launch_uris_as_manager):
// that takes GLib's shared session-bus connection first, with no limit, and
// flushes it afterwards. On a session bus that takes the connection and never
// answers it never returned: the settings pane held the event loop and no
// other command was answered, a refused recording held the blocking pool
// until its permission check gave up naming the audio server, a quit waited
// for that pool for good, and the settings never started. The program needs
// no bus to start: its command line is run as GIO would run it, without a
// D-Bus activation (whose programs start from the same line) and without the
// launch notice GIO sends on the bus (base/desktop_entry_launch.h). Nothing
// here touches the session bus.
Status launch(GDesktopAppInfo* info, const std::string& id, std::string_view kind) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<std::string> argv, desktop_entry_command_line(info));
  if (is_pavucontrol(id)) {
    // On its Playback tab the user would not see the devices asked about.
    argv.push_back("--tab=" + std::to_string(pavucontrol_tab(kind)));
  }
  return start_desktop_entry(info, std::move(argv));
}

}  // namespace

std::vector<std::string> sound_settings_candidates(std::string_view current_desktop) {
  return desktop_first(current_desktop, sound_entries_of,
                       {kPavucontrol[0], kPavucontrol[1], kGnome, kKde});
}

std::vector<std::string> calendar_program_candidates(std::string_view current_desktop) {
  return desktop_first(current_desktop, calendar_entries_of,
                       {kGnomeCalendar, kEvolution, kKOrganizer});
}

Status DesktopSettingsOpener::open_settings(std::string_view kind) {
  // Calendar access is the calendar program's business: a sound mixer has
  // nothing to show about it.
  const bool calendar = kind == "calendar";
  const char* const none = calendar ? kNoCalendarProgram : kNoSoundSettings;
  const std::string what = calendar ? "calendar program" : "sound settings";
  // Said in the log only when another program opens after all: a failure
  // to open anything is the caller's to report, once.
  std::vector<std::pair<std::string, std::string>> failures;  // id, why
  const std::vector<std::string> candidates = calendar
                                                  ? calendar_program_candidates(current_desktop_)
                                                  : sound_settings_candidates(current_desktop_);
  for (const std::string& id : candidates) {
    AppInfoPtr info(g_desktop_app_info_new(id.c_str()));
    if (!info) continue;  // not installed, or its program is not on the search path
    const Status launched = launch(info.get(), id, kind);
    if (!launched.ok()) {
      failures.emplace_back(id, launched.message());
      continue;
    }
    for (const auto& [failed, why] : failures) {
      logging::log_warn(kTarget, "Could not start " + failed + ": " + why);
    }
    logging::log_info(kTarget, "Opened " + id + " for the " + std::string(kind) + " settings");
    return Status::Ok();
  }
  if (!failures.empty()) {
    return Unavailable("The " + what + " could not be started: " + failures.front().second);
  }
  return Unavailable(none);
}

}  // namespace kavro::framework
