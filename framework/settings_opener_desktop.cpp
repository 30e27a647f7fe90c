// framework/settings_opener_desktop.cpp
// The only file of the program that talks to GIO's desktop entries; every
// handle is RAII. It reads the entries through GIO and starts their programs
// itself, with GLib's spawn: no call here touches the session bus.
#include "framework/settings_opener_desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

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
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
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

// Text that g_shell_parse_argv reads back as the one word `text`.
std::string quoted(const char* text) {
  std::unique_ptr<gchar, decltype(&g_free)> out(g_shell_quote(text ? text : ""), g_free);
  return out.get();
}

// The entry's command line for a start without files: its Exec key with the
// field codes replaced as desktop entries define them (no file or URL is
// given, so those codes and the deprecated ones drop out; %i is the icon
// option, %c the name, %k the entry's file, %% a percent sign), split into
// words as a shell would, without running one. Fails with GLib's reason.
Result<std::vector<std::string>> command_line_of(GDesktopAppInfo* info) {
  const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
  if (exec == nullptr || *exec == '\0') return Unavailable("the entry has no command line");
  std::string line;
  for (const char* p = exec; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      line += *p;
      continue;
    }
    switch (*++p) {
      case '%':
        line += '%';
        break;
      case 'i': {
        std::unique_ptr<gchar, decltype(&g_free)> icon(
            g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_ICON), g_free);
        if (icon && *icon) line += "--icon " + quoted(icon.get());
        break;
      }
      case 'c':
        line += quoted(g_app_info_get_name(G_APP_INFO(info)));
        break;
      case 'k':
        line += quoted(g_desktop_app_info_get_filename(info));
        break;
      default:
        break;
    }
  }
  gchar** words = nullptr;
  GError* raw = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &words, &raw)) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    return Unavailable(error ? error->message : "its command line cannot be read");
  }
  std::vector<std::string> argv;
  for (gchar** w = words; *w != nullptr; ++w) argv.emplace_back(*w);
  g_strfreev(words);
  return argv;
}

// Starts `argv` in `directory` (the process's own when empty) and lets it go.
Status spawn_let_go(std::vector<std::string> argv, const std::string& directory) {
  std::vector<gchar*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib starts the program through a
  // go-between that ends at once and is reaped here: the program is no
  // child of the desk's. Waiting for the program itself on the blocking pool
  // held a quit (which waits for the pool) for as long as the settings
  // stayed open; a failure to start it is still reported here.
  GError* raw = nullptr;
  const gboolean started =
      g_spawn_async(directory.empty() ? nullptr : directory.c_str(), words.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                    nullptr, nullptr, nullptr, &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!started) return Unavailable(error ? error->message : "unknown error");
  return Status::Ok();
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
// launch notice GIO sends on the bus. Nothing here touches the session bus.
Status launch(GDesktopAppInfo* info, const std::string& id, std::string_view kind) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<std::string> argv, command_line_of(info));
  if (is_pavucontrol(id)) {
    // On its Playback tab the user would not see the devices asked about.
    argv.push_back("--tab=" + std::to_string(pavucontrol_tab(kind)));
  }
  std::unique_ptr<gchar, decltype(&g_free)> directory(
      g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_PATH), g_free);
  return spawn_let_go(std::move(argv), directory ? directory.get() : "");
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
