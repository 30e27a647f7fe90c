// framework/settings_opener_desktop.h
// Opens the desktop's settings for a permission kind on Linux: the sound
// settings for "microphone", "screen" and other kinds, the calendar program
// for "calendar". The candidates are desktop entries, looked up by desktop ID
// through GIO (g_desktop_app_info_new, which reads $XDG_DATA_HOME and
// $XDG_DATA_DIRS and skips an entry whose program is not on $PATH):
//   sound settings
//     GNOME          "gnome-sound-panel.desktop" (gnome-control-center sound)
//     KDE            "kcm_pulseaudio.desktop" (System Settings → Audio)
//     anywhere, Xfce's
//     mixer too      "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop"
//   calendar program
//     GNOME          "org.gnome.Calendar.desktop", "org.gnome.Evolution.desktop"
//     KDE            "org.kde.korganizer.desktop"
// The entries of the desktops named in $XDG_CURRENT_DESKTOP come first, in its
// order; the others follow (pavucontrol, which runs on any desktop, before the
// desktop-bound panels; GNOME Calendar, Evolution, KOrganizer). The first
// entry found is launched; a launch that fails moves on to the next.
// pavucontrol opens on the tab of the kind: Input Devices for "microphone",
// Output Devices for "screen" and other kinds (`--tab=4`, `--tab=3`). The
// program is started from its entry's command line (the Exec key, in the
// entry's working directory), never through the session bus, so a bus that
// does not answer holds nothing up; without a shell, with standard input from
// /dev/null, and let go: it is started through a short-lived go-between
// whose exit is collected at once, so it is no child of the desk, nothing of
// the desk waits for it, and it leaves no zombie behind. Safe from any
// thread; it blocks only for reading the entries and starting the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/settings_opener.h"

namespace kavro::framework {

// "No sound settings program is installed ...", "No calendar program is
// installed ...": the answers when none opened.
extern const char kNoSoundSettings[];
extern const char kNoCalendarProgram[];

// The desktop IDs to try, in order, for the colon-separated desktop names of
// $XDG_CURRENT_DESKTOP (matched without regard to case).
std::vector<std::string> sound_settings_candidates(std::string_view current_desktop);
std::vector<std::string> calendar_program_candidates(std::string_view current_desktop);

class DesktopSettingsOpener final : public SettingsOpener {
 public:
  explicit DesktopSettingsOpener(std::string current_desktop)
      : current_desktop_(std::move(current_desktop)) {}

  // Fails with kNoSoundSettings (kNoCalendarProgram for "calendar") when no
  // candidate is installed, or with "The sound settings could not be
  // started: <GLib's error>" ("The calendar program could not be started:
  // ...") when every installed one failed to start. It logs nothing of a
  // failure it returns (its caller says it, once); a program that failed
  // before another opened is logged as a warning.
  Status open_settings(std::string_view kind) override;

 private:
  const std::string current_desktop_;
};

}  // namespace kavro::framework
