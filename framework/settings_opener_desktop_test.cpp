// framework/settings_opener_desktop_test.cpp
// DesktopSettingsOpener against real desktop entries: each case writes the
// entries it has into a private $XDG_DATA_DIRS, their programs (scripts that
// write their name and arguments to a file) into a folder that is the whole
// $PATH, and runs the opener in a child process of its own, since GIO reads
// those variables once per process. So a program the case leaves out is
// missing even where the machine has it.
#include "framework/settings_opener_desktop.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "testing/process_table.h"
#include "testing/silent_bus.h"
#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

TEST(SoundSettingsCandidates, TheCurrentDesktopsComeFirst) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"",
       {"org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop", "gnome-sound-panel.desktop",
        "kcm_pulseaudio.desktop"}},
      {"ubuntu:GNOME",
       {"gnome-sound-panel.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop",
        "kcm_pulseaudio.desktop"}},
      {"kde",
       {"kcm_pulseaudio.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop",
        "gnome-sound-panel.desktop"}},
      {"XFCE",
       {"org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop", "gnome-sound-panel.desktop",
        "kcm_pulseaudio.desktop"}},
      {"KDE:GNOME",
       {"kcm_pulseaudio.desktop", "gnome-sound-panel.desktop",
        "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop"}},
      {"LXQt",
       {"org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop", "gnome-sound-panel.desktop",
        "kcm_pulseaudio.desktop"}},
  };
  for (const auto& [desktop, expected] : cases) {
    EXPECT_EQ(sound_settings_candidates(desktop), expected) << desktop;
  }
}

TEST(CalendarProgramCandidates, TheCurrentDesktopsComeFirst) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"org.gnome.Calendar.desktop", "org.gnome.Evolution.desktop",
            "org.kde.korganizer.desktop"}},
      {"ubuntu:GNOME", {"org.gnome.Calendar.desktop", "org.gnome.Evolution.desktop",
                        "org.kde.korganizer.desktop"}},
      {"KDE", {"org.kde.korganizer.desktop", "org.gnome.Calendar.desktop",
               "org.gnome.Evolution.desktop"}},
      {"XFCE", {"org.gnome.Calendar.desktop", "org.gnome.Evolution.desktop",
                "org.kde.korganizer.desktop"}},
  };
  for (const auto& [desktop, expected] : cases) {
    EXPECT_EQ(calendar_program_candidates(desktop), expected) << desktop;
  }
}

struct Entry {
  std::string id;       // desktop ID
  std::string program;  // its Exec program, a script that notes its name
  bool installed;       // whether the program is on $PATH
  std::string args = "--from-entry";  // the rest of its Exec line
};

struct Case {
  std::string name;
  std::string desktop;
  std::vector<Entry> entries;
  std::string answer;  // "" for success
  std::string opened;  // the programs that ran with their arguments, one a line
  std::string kind = "microphone";
  std::string session_bus = "";  // DBUS_SESSION_BUS_ADDRESS when not empty
};

// Waits for every process this one is the parent of.
void wait_for_children() {
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
}

// Runs the opener in a child with the case's desktop; answers its answer.
// The child collects the programs the opener started (let go, they come to
// it as to the nearest subreaper) before it answers.
std::string run_case(const Case& c, const fs::path& root) {
  const fs::path apps = root / "data" / "applications";
  const fs::path bin = root / "bin";
  fs::create_directories(apps);
  fs::create_directories(bin);
  const fs::path opened = root / "opened";
  for (const Entry& e : c.entries) {
    write_file(apps / e.id, "[Desktop Entry]\nType=Application\nName=" + e.program + "\nIcon=" +
                                e.program + "-icon\nExec=" + e.program + " " + e.args + "\n");
    if (!e.installed) continue;
    // Only the shell's own words: nothing else is on the search path.
    write_file(bin / e.program, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + opened.string() + "'\n");
    EXPECT_EQ(chmod((bin / e.program).c_str(), 0700), 0);
  }
  const fs::path answer = root / "answer";
  const pid_t child = fork();
  if (child == 0) {
    setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home-data").c_str(), 1);
    setenv("PATH", bin.c_str(), 1);
    if (!c.session_bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", c.session_bus.c_str(), 1);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    DesktopSettingsOpener opener(c.desktop);
    const Status status = opener.open_settings(c.kind);
    wait_for_children();
    write_file(answer, status.ok() ? "" : status.message());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  return read_file(answer);
}

TEST(DesktopSettingsOpener, OpensTheDesktopsSoundSettingsOrSaysThereAreNone) {
  const Entry gnome{"gnome-sound-panel.desktop", "gnome-control-center", true};
  const Entry kde{"kcm_pulseaudio.desktop", "systemsettings", true};
  const Entry pavucontrol{"pavucontrol.desktop", "pavucontrol", true};
  const Entry new_pavucontrol{"org.pulseaudio.pavucontrol.desktop", "pavucontrol-new", true};
  const Entry missing_program{"pavucontrol.desktop", "pavucontrol", false};
  const std::string none = kNoSoundSettings;
  const std::vector<Case> cases = {
      {"nothing installed", "GNOME", {}, none, ""},
      {"an entry whose program is gone", "", {missing_program}, none, ""},
      {"pavucontrol without a desktop", "", {pavucontrol, gnome, kde}, "",
       "pavucontrol --from-entry --tab=4\n"},
      {"GNOME's panel on GNOME", "ubuntu:GNOME", {pavucontrol, gnome, kde}, "",
       "gnome-control-center --from-entry\n"},
      {"KDE's module on KDE", "KDE", {pavucontrol, gnome, kde}, "",
       "systemsettings --from-entry\n"},
      {"pavucontrol on Xfce", "XFCE", {new_pavucontrol, gnome}, "",
       "pavucontrol-new --from-entry --tab=4\n"},
      {"pavucontrol on GNOME without its panel", "GNOME", {pavucontrol}, "",
       "pavucontrol --from-entry --tab=4\n"},
      // pavucontrol opens on the devices asked about: its input devices for
      // the microphone (above), its output devices for system audio.
      {"pavucontrol for system audio", "", {pavucontrol}, "", "pavucontrol --from-entry --tab=3\n",
       "screen"},
      {"pavucontrol on Xfce for system audio", "XFCE", {new_pavucontrol}, "",
       "pavucontrol-new --from-entry --tab=3\n", "screen"},
      {"GNOME's panel for system audio", "GNOME", {gnome}, "",
       "gnome-control-center --from-entry\n", "screen"},
  };
  for (const Case& c : cases) {
    kavro::testing::TempDir temp;
    EXPECT_EQ(run_case(c, temp.path()), c.answer) << c.name;
    const fs::path opened = temp.path() / "opened";
    EXPECT_EQ(fs::exists(opened) ? read_file(opened) : "", c.opened) << c.name;
  }
}

// Calendar access is shown by the desktop's calendar program; a sound mixer,
// installed or not, is never what opens for it.
TEST(DesktopSettingsOpener, OpensTheCalendarProgramForTheCalendarOrSaysThereIsNone) {
  const Entry pavucontrol{"pavucontrol.desktop", "pavucontrol", true};
  const Entry sound_panel{"gnome-sound-panel.desktop", "gnome-control-center", true};
  const Entry calendar{"org.gnome.Calendar.desktop", "gnome-calendar", true};
  const Entry evolution{"org.gnome.Evolution.desktop", "evolution", true};
  const Entry korganizer{"org.kde.korganizer.desktop", "korganizer", true};
  const Entry calendar_gone{"org.gnome.Calendar.desktop", "gnome-calendar", false};
  const std::string none = kNoCalendarProgram;
  const std::vector<Case> cases = {
      {"only sound settings", "GNOME", {pavucontrol, sound_panel}, none, "", "calendar"},
      {"nothing at all", "", {}, none, "", "calendar"},
      {"an entry whose program is gone", "GNOME", {calendar_gone, pavucontrol}, none, "",
       "calendar"},
      {"GNOME Calendar on GNOME", "GNOME", {pavucontrol, korganizer, evolution, calendar}, "",
       "gnome-calendar --from-entry\n", "calendar"},
      {"Evolution on GNOME without GNOME Calendar", "GNOME", {korganizer, evolution}, "",
       "evolution --from-entry\n", "calendar"},
      {"KOrganizer on KDE", "KDE", {calendar, korganizer, pavucontrol}, "",
       "korganizer --from-entry\n", "calendar"},
      {"any calendar program elsewhere", "XFCE", {pavucontrol, korganizer}, "",
       "korganizer --from-entry\n", "calendar"},
  };
  for (const Case& c : cases) {
    kavro::testing::TempDir temp;
    EXPECT_EQ(run_case(c, temp.path()), c.answer) << c.name;
    const fs::path opened = temp.path() / "opened";
    EXPECT_EQ(fs::exists(opened) ? read_file(opened) : "", c.opened) << c.name;
  }
}

// The entry's command line is run with its field codes filled in as for a
// start without files: the file and URL codes (and the deprecated ones) drop
// out rather than reach the program as words.
TEST(DesktopSettingsOpener, FillsInTheFieldCodesOfTheEntrysCommandLine) {
  struct FieldCase {
    std::string args;
    std::string opened;
  };
  const std::vector<FieldCase> cases = {
      {"%U", "gnome-calendar \n"},
      {"--from-entry %f %F %u %U %d %D %n %N %v %m", "gnome-calendar --from-entry\n"},
      {"-qwindowtitle %c %i",
       "gnome-calendar -qwindowtitle gnome-calendar --icon gnome-calendar-icon\n"},
      {"--level=100%% %k", "gnome-calendar --level=100% <entry>\n"},
      {"'--from entry' \"%%\"", "gnome-calendar --from entry %\n"},
  };
  for (const FieldCase& f : cases) {
    kavro::testing::TempDir temp;
    const Entry calendar{"org.gnome.Calendar.desktop", "gnome-calendar", true, f.args};
    const Case c{f.args, "GNOME", {calendar}, "", "", "calendar"};
    EXPECT_EQ(run_case(c, temp.path()), "") << f.args;
    std::string opened = f.opened;
    const size_t at = opened.find("<entry>");
    const fs::path file = temp.path() / "data" / "applications" / calendar.id;
    if (at != std::string::npos) opened.replace(at, 7, file.string());
    EXPECT_EQ(read_file(temp.path() / "opened"), opened) << f.args;
  }
}

// A session bus that takes the connection and never answers holds up no
// opening: the opener answers, the program runs, and the bus was not asked.
TEST(DesktopSettingsOpener, ASessionBusThatNeverAnswersHoldsUpNoOpening) {
  kavro::testing::TempDir bus_dir;
  auto bus = kavro::testing::SilentBus::start(bus_dir.path() / "silent-bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string address = (*bus)->address();
  const Entry pavucontrol{"pavucontrol.desktop", "pavucontrol", true};
  const Entry calendar{"org.gnome.Calendar.desktop", "gnome-calendar", true, "%U"};
  const std::vector<Case> cases = {
      {"sound settings", "", {pavucontrol}, "", "pavucontrol --from-entry --tab=4\n"},
      {"calendar program", "GNOME", {calendar}, "", "gnome-calendar \n", "calendar"},
  };
  for (Case c : cases) {
    c.session_bus = address;
    kavro::testing::TempDir temp;
    EXPECT_EQ(run_case(c, temp.path()), c.answer) << c.name;
    const fs::path opened = temp.path() / "opened";
    EXPECT_EQ(fs::exists(opened) ? read_file(opened) : "", c.opened) << c.name;
  }
  EXPECT_EQ((*bus)->peers(), 0);
}

// A program the desk opens is let go: the opener answers while the
// program still runs, the program is no child of the desk's (nothing of the
// desk waits for it, and it can leave no zombie there), and once it ends the
// desk has no child to collect. The program stays open until the test lets
// it end.
TEST(DesktopSettingsOpener, AnOpenedProgramIsLetGo) {
  struct LetGoCase {
    std::string kind;
    std::string id;
    std::string program;
  };
  const std::vector<LetGoCase> cases = {
      {"microphone", "pavucontrol.desktop", "pavucontrol"},
      {"calendar", "org.gnome.Calendar.desktop", "gnome-calendar"},
  };
  for (const LetGoCase& c : cases) {
    SCOPED_TRACE(c.kind);
    kavro::testing::TempDir temp;
    const fs::path root = temp.path();
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "bin");
    write_file(root / "data" / "applications" / c.id, "[Desktop Entry]\nType=Application\nName=" +
                                                          c.program + "\nExec=" + c.program + "\n");
    const fs::path pid_file = root / "pid";
    const fs::path go = root / "go";
    ASSERT_EQ(mkfifo(pid_file.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    // Tells its process id through `pid` once it runs, then stays open until
    // something is written to `go` (the shell's own words only: nothing else
    // is on the search path).
    write_file(root / "bin" / c.program, "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                             "'\nread line < '" + go.string() + "'\n");
    ASSERT_EQ(chmod((root / "bin" / c.program).c_str(), 0700), 0);
    const fs::path report = root / "report";
    const pid_t child = fork();
    if (child == 0) {
      setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "home-data").c_str(), 1);
      setenv("PATH", (root / "bin").c_str(), 1);
      DesktopSettingsOpener opener("");
      const Status status = opener.open_settings(c.kind);
      // Reading the pipe waits for the program to run and say its id.
      const pid_t opened = status.ok() ? std::stoi(read_file(pid_file)) : 0;
      const std::optional<kavro::testing::ProcessEntry> program =
          kavro::testing::process_entry(opened);
      const bool ours = program && program->ppid == getpid();
      std::ofstream(go) << "done\n";  // the program ends
      // With no child of ours this answers at once; a child would be
      // collected once it ended.
      const pid_t collected = wait(nullptr);
      write_file(report, (status.ok() ? std::string("opened") : status.message()) +
                             (ours ? " by a child of the desk" : "") +
                             (collected > 0 ? " that was left to collect" : "") + "\n");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(report), "opened\n");
  }
}

}  // namespace
}  // namespace kavro::framework
