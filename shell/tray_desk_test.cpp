// shell/tray_desk_test.cpp
// The tray of the real kavro-desk. With a display (Xvfb) and a private
// session bus where a fake panel runs, the panel reads the StatusNotifierItem
// and its dbusmenu menu as a desktop does, while the page's reports arrive
// through the control socket; the panel's clicks reach the page as
// `live-translation-tray-action` events, and "quit" ends the program with
// exit code 0. Headless, the same with the journal tray and its seams. Each
// desk reads a private fontconfig configuration: with Symbola the labels and
// the tooltip carry every sign; with DejaVu alone, or no font, the signs that
// no font draws are left out. Without a tray host the program runs on, and
// Debian's tray bar started later, or started again, shows the icon. Closing
// the main window hides it only while the watcher says a host shows the icon,
// and the program goes on answering while it waits for the watcher's word.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "framework/fontconfig_test_support.h"
#include "shell/desktop_gui_test_fixture.h"
#include "shell/tray_test_labels.h"
#include "shell/x_window_test_support.h"
#include "testing/dbus_fakes.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"
#include "testing/tray_panels.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;

// The menu's labels in both languages.
using namespace test;  // NOLINT(build/namespaces)
using framework::test::kDejaVuSansFont;
using framework::test::kSymbolaFont;
using framework::test::write_private_fontconfig;

Json report(ControlClient& client, bool recording, bool paused, uint64_t elapsed,
            const std::optional<std::string>& language = std::nullopt) {
  Json payload = {{"recording", recording}, {"paused", paused}, {"elapsed_secs", elapsed}};
  if (language) payload["language"] = *language;
  return client.command("live_translation_update_tray", {{"payload", payload}});
}

// `env` with a private fontconfig configuration in `dir` of `fonts` alone.
test::Env with_fonts(test::Env env, const std::filesystem::path& dir,
                     const std::vector<std::filesystem::path>& fonts) {
  env["FONTCONFIG_FILE"] = write_private_fontconfig(dir, fonts).string();
  return env;
}

// A window manager (openbox) on `display`, which minimises a window and
// brings it back as a desktop does: without one the X server keeps a
// minimised window on screen, as it was. Null when it has not taken the
// display (bounded).
std::unique_ptr<Child> start_window_manager(const std::string& display,
                                            const testing::TempDir& dir) {
  const std::optional<std::filesystem::path> program = testing::find_program("openbox");
  if (!program) return nullptr;
  std::filesystem::create_directories(dir / "wm-home");
  auto wm = std::make_unique<Child>(
      *program, std::vector<std::string>{"--sm-disable"},
      test::Env{{"DISPLAY", display}, {"HOME", (dir / "wm-home").string()}}, dir / "openbox");
  // It has taken the display once it names itself on the root window.
  if (!test::poll_until([&] {
        return test::x_tool(display, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                   .find("window id") != std::string::npos;
      })) {
    return nullptr;
  }
  return wm;
}

// The next tray action the page received (other events are passed over).
Json next_action(ControlClient& client) {
  for (;;) {
    std::optional<Json> event = client.next_event();
    if (!event) return Json("<connection closed>");
    if ((*event)["event"] == "live-translation-tray-action") return (*event)["payload"];
  }
}

// The panel's view: each item's label, "*" marking the enabled ones.
std::vector<std::string> labels(const testing::FakeTrayHost& panel) {
  std::vector<std::string> out;
  Result<Json> menu = panel.menu();
  if (!menu.ok()) return {"<" + menu.error() + ">"};
  for (const Json& item : *menu) {
    if (item.contains("separator")) {
      out.push_back("-");
    } else {
      out.push_back((item["enabled"] == true ? "*" : "") + item["label"].get<std::string>());
    }
  }
  return out;
}

// In Chinese unless the page has told English.
std::vector<std::string> expected_labels(const std::string& status, bool recording, bool paused,
                                         bool chinese = true) {
  auto on = [](bool enabled, const std::string& label) { return (enabled ? "*" : "") + label; };
  return {status,
          on(!recording, chinese ? kStartZh : kStart),
          "-",
          on(recording, chinese ? (paused ? kResumeZh : kPauseZh) : (paused ? kResume : kPause)),
          on(recording, chinese ? kStopZh : kStop),
          "-",
          "*" + (chinese ? kShowMainZh : kShowMain),
          "*" + (chinese ? kSubtitlesZh : kSubtitles),
          "-",
          "*" + (chinese ? kQuitZh : kQuit)};
}

class DesktopTray : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("Xvfb", "dbus-daemon");
    KAVRO_REQUIRE_FONT_FILES(kSymbolaFont, kDejaVuSansFont);
    server_ = std::make_unique<test::Xvfb>(*testing::find_program("Xvfb"), dir_);
    ASSERT_FALSE(server_->display().empty()) << testing::read_file(dir_ / "xvfb.err");
    Result<std::unique_ptr<testing::PrivateSessionBus>> bus =
        testing::PrivateSessionBus::start(dir_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
  }

  std::unique_ptr<Child> start_desk() {
    // Fonts that draw every sign.
    test::Env env =
        with_fonts(test::private_env(dir_), dir_ / "fontconfig", {kSymbolaFont, kDejaVuSansFont});
    env["DISPLAY"] = server_->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    auto desk = std::make_unique<Child>(
        test::desk_binary(), std::vector<std::string>{"--control-socket", socket_.string()}, env,
        dir_ / "desk");
    EXPECT_TRUE(client_.connect(socket_)) << desk->err_text();
    return desk;
  }

  testing::TempDir dir_;
  std::unique_ptr<test::Xvfb> server_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  std::filesystem::path socket_ = dir_ / "control.sock";
  ControlClient client_;
};

TEST_F(DesktopTray, ThePanelShowsTheRecordingAndItsChoicesReachThePage) {
  auto host = testing::FakeTrayHost::start(bus_->address());
  ASSERT_TRUE(host.ok()) << host.error();
  const testing::FakeTrayHost& panel = **host;
  std::unique_ptr<Child> desk = start_desk();
  ASSERT_TRUE(panel.wait_for_items(1)) << desk->err_text();

  EXPECT_EQ(panel.item_property("Id").value(), "main-tray");
  EXPECT_EQ(panel.item_property("ItemIsMenu").value(), true);
  EXPECT_EQ(panel.icon().value()["width"], 32);
  EXPECT_EQ(panel.tooltip().value(), "Kavro");
  // Before the page has told its language: the menu in Chinese.
  EXPECT_EQ(labels(panel), expected_labels("Kavro", false, false));

  // The page starts a recording from the tray; its reports carry no language
  // yet: the Chinese menu, the English tooltip.
  ASSERT_TRUE(panel.click(kStartZh).ok());
  EXPECT_EQ(next_action(client_), "start");
  ASSERT_EQ(report(client_, true, false, 0)["ok"], Json(nullptr));
  EXPECT_EQ(labels(panel), expected_labels(kRecordingPrefixZh + "00:00", true, false));
  EXPECT_EQ(panel.tooltip().value(), kRecordingTooltip + "0:00");

  // A page in English: the menu speaks it. A later report with
  // the same flags: the running time moves in the menu too.
  ASSERT_EQ(report(client_, true, false, 65, "en")["ok"], Json(nullptr));
  EXPECT_EQ(labels(panel), expected_labels(kRecordingPrefix + "01:05", true, false, false));
  EXPECT_EQ(panel.tooltip().value(), kRecordingTooltip + "1:05");

  ASSERT_TRUE(panel.click(kPause).ok());
  EXPECT_EQ(next_action(client_), "pause");
  ASSERT_EQ(report(client_, true, true, 125)["ok"], Json(nullptr));
  EXPECT_EQ(labels(panel), expected_labels(kPausedPrefix + "02:05", true, true, false));
  EXPECT_EQ(panel.tooltip().value(), "Kavro \u2014 125s paused");
  ASSERT_TRUE(panel.click(kResume).ok());
  EXPECT_EQ(next_action(client_), "pause");
  ASSERT_TRUE(panel.click(kStop).ok());
  EXPECT_EQ(next_action(client_), "stop");

  // The panel was told of each of the three reports.
  EXPECT_TRUE(test::poll_until([&] { return panel.menu_signals() == 3; })) << panel.menu_signals();
  EXPECT_TRUE(test::poll_until([&] { return panel.tooltip_signals() == 3; }))
      << panel.tooltip_signals();

  // A page in Chinese: the menu speaks it; the tooltip stays in English.
  ASSERT_EQ(report(client_, true, false, 130, "zh-CN")["ok"], Json(nullptr));
  EXPECT_EQ(labels(panel), expected_labels(kRecordingPrefixZh + "02:10", true, false));
  EXPECT_EQ(panel.tooltip().value(), kRecordingTooltip + "2:10");

  // Quit during a recording: the program ends with code 0. It may end before
  // its answer to the click has left, so only its end counts.
  (void)panel.click(kQuitZh);
  EXPECT_EQ(desk->wait_exit(30s), std::optional<int>(0)) << desk->err_text();
  // WebKit's and the graphics driver's threads are not reported as the
  // program's own at its exit.
  EXPECT_EQ(desk->err_text().find("threads still running"), std::string::npos) << desk->err_text();
}

// How many times `line` is in `text`.
size_t times(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// Without a tray host the program runs, logs why, and closing the main
// window minimises it. A panel started later (Debian's tray bar, its own
// watcher) takes the icon, from then on closing the main window hides it,
// and the panel started again takes the icon again.
TEST_F(DesktopTray, WithoutATrayHostTheProgramRunsAndAHostThatStartsLaterShowsTheIcon) {
  KAVRO_REQUIRE_PROGRAMS("gtk-sni-tray-standalone", "openbox", "xprop");
  std::unique_ptr<Child> wm = start_window_manager(server_->display(), dir_);
  ASSERT_NE(wm, nullptr) << testing::read_file(dir_ / "openbox.err");
  std::unique_ptr<Child> desk = start_desk();
  const std::string waiting =
      "[WARN][kavro_desk] Tray icon not shown: no StatusNotifierWatcher on the session bus; it "
      "shows when a tray host starts\n";
  ASSERT_TRUE(test::poll_until([&] { return desk->out_text().find(waiting) != std::string::npos; }))
      << desk->out_text();
  EXPECT_EQ(desk->out_text().find("Failed to setup system tray"), std::string::npos);
  // Reports still succeed without a host.
  EXPECT_EQ(report(client_, true, false, 3)["ok"], Json(nullptr));
  ASSERT_TRUE(
      test::poll_until([&] { return client_.seam("windows")["ok"]["main"]["visible"] == true; }));
  ASSERT_EQ(client_.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
  EXPECT_TRUE(test::poll_until([&] {
    const Json main = client_.seam("windows")["ok"]["main"];
    return main["visible"] == true && main["minimized"] == true;
  })) << client_.seam("windows")["ok"];

  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desk->pid()) + "-1";
  const auto taken = [&] {
    const std::vector<std::string> items = testing::tray_watcher_items(*bus_);
    return std::find(items.begin(), items.end(), item) != items.end();
  };
  for (size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("panel start " + std::to_string(start));
    Result<ChildProcess> panel =
        testing::start_tray_panel(*bus_, server_->display(), {.own_watcher = true});
    ASSERT_TRUE(panel.ok()) << panel.error();
    EXPECT_TRUE(test::poll_until(taken));
    ASSERT_TRUE(test::poll_until([&] {
      return times(desk->out_text(), "[INFO][kavro_desk] Tray icon shown: a tray host started\n") ==
             start;
    })) << desk->out_text();
    ASSERT_EQ(client_.seam("reopen")["ok"], Json(nullptr));
    ASSERT_TRUE(test::poll_until([&] {
      const Json main = client_.seam("windows")["ok"]["main"];
      return main["visible"] == true && main["minimized"] == false;
    }));
    ASSERT_EQ(client_.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
    EXPECT_TRUE(test::poll_until(
        [&] { return client_.seam("windows")["ok"]["main"]["visible"] == false; }));
    ASSERT_TRUE(testing::end_tray_program(*bus_, *panel, true).ok());
    EXPECT_TRUE(test::poll_until([&] {
      return times(desk->out_text(),
                   "[INFO][kavro_desk] Tray icon not shown: no StatusNotifierWatcher on the "
                   "session bus; it shows when a tray host starts\n") == start;
    })) << desk->out_text();
  }
  desk->signal(SIGTERM);
  EXPECT_EQ(desk->wait_exit(30s), std::optional<int>(0)) << desk->err_text();
}

// Debian's watcher with its tray bar beside it, as a desktop whose panel is
// a separate program, and a window manager that minimises windows. A close
// of the main window is answered at once and decided by the watcher's word:
// hidden while the bar shows the icon; minimised once the bar ended while
// the watcher stays (which does not announce it), once the watcher stopped
// (after the tray's 3 s; meanwhile commands on another connection are
// answered, the watcher still stopped and the window not yet minimised), and
// once no watcher runs. The bar back, or the watcher going on: hidden again.
// A watcher stopped at the close and let go on only once another
// connection's command has been answered decides the close: hidden, for the
// command did not wait for the close. A quit while a close waits for a
// stopped watcher ends the program.
TEST_F(DesktopTray, ClosingTheMainWindowHidesItOnlyWhileAHostShowsTheIcon) {
  KAVRO_REQUIRE_PROGRAMS("status-notifier-watcher", "gtk-sni-tray-standalone", "xdotool", "openbox",
                         "xprop");
  std::unique_ptr<Child> wm = start_window_manager(server_->display(), dir_);
  ASSERT_NE(wm, nullptr) << testing::read_file(dir_ / "openbox.err");
  std::optional<ChildProcess> watcher;
  const auto start_watcher = [&] {
    Result<ChildProcess> started = testing::start_tray_watcher(*bus_);
    if (!started.ok()) return ::testing::AssertionFailure() << started.error();
    watcher.emplace(std::move(started).value());
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(start_watcher());
  std::optional<ChildProcess> bar;
  const auto start_bar = [&] {
    Result<ChildProcess> started = testing::start_tray_panel(*bus_, server_->display(), {});
    if (!started.ok()) return ::testing::AssertionFailure() << started.error();
    bar.emplace(std::move(started).value());
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(start_bar());
  std::unique_ptr<Child> desk = start_desk();
  ControlClient other;  // a second connection, as a second page or tool has
  ASSERT_TRUE(other.connect(socket_));
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(desk->pid()) + "-1";
  const auto taken = [&] {
    const std::vector<std::string> items = testing::tray_watcher_items(*bus_);
    return std::find(items.begin(), items.end(), item) != items.end();
  };
  ASSERT_TRUE(test::poll_until(taken)) << desk->out_text();
  const auto main_window = [](ControlClient& client) {
    return client.seam("windows")["ok"]["main"];
  };
  // The main window as the X server has it: mapped (the window manager
  // unmaps a minimised one).
  const auto on_screen = [&] { return test::windows_titled(server_->display(), "Kavro").size(); };
  const auto shown = [&] {
    const Json main = main_window(client_);
    return main["visible"] == true && main["minimized"] == false && on_screen() == 1;
  };
  ASSERT_TRUE(test::poll_until(shown)) << desk->err_text();

  enum class Outcome { kHidden, kMinimised };
  struct Step {
    const char* what;
    std::function<::testing::AssertionResult()> act;
    Outcome outcome;
    // Let the stopped watcher go on once the other connection's command has
    // been answered, well within the tray's limit.
    bool resume_after_command = false;
  };
  std::unique_ptr<testing::StoppedProcess> stopped;
  const auto ok = [] { return ::testing::AssertionSuccess(); };
  const std::vector<Step> steps = {
      {"host present", ok, Outcome::kHidden},
      {"bar ended, the watcher stays",
       [&] {
         const Status ended = testing::end_tray_program(*bus_, *bar, false);
         if (!ended.ok()) return ::testing::AssertionFailure() << ended.message();
         if (!test::poll_until([&] { return !testing::tray_watcher_has_host(*bus_); })) {
           return ::testing::AssertionFailure() << "the watcher still has a host";
         }
         return ::testing::AssertionSuccess();
       },
       Outcome::kMinimised},
      {"closed once more", ok, Outcome::kMinimised},
      {"bar back", start_bar, Outcome::kHidden},
      {"watcher stopped",
       [&] {
         stopped = std::make_unique<testing::StoppedProcess>(watcher->pid());
         return ::testing::AssertionSuccess();
       },
       Outcome::kMinimised},
      {"watcher stopped, going on after a command",
       [&] {
         stopped.reset();  // going on from the step before, then stopped anew
         stopped = std::make_unique<testing::StoppedProcess>(watcher->pid());
         return ::testing::AssertionSuccess();
       },
       Outcome::kHidden, true},
      {"watcher going on",
       [&] {
         stopped.reset();
         return ::testing::AssertionSuccess();
       },
       Outcome::kHidden},
      {"no watcher",
       [&] {
         for (auto [program, owned_watcher] : {std::pair{&*bar, false}, {&*watcher, true}}) {
           const Status ended = testing::end_tray_program(*bus_, *program, owned_watcher);
           if (!ended.ok()) return ::testing::AssertionFailure() << ended.message();
         }
         return ::testing::AssertionSuccess();
       },
       Outcome::kMinimised},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    // The close is answered at once; its outcome follows the watcher's word.
    ASSERT_EQ(client_.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
    if (stopped) {
      // The watcher says nothing while it is stopped: another connection's
      // command is answered meanwhile, before the close's outcome.
      const Json info = other.command("get_app_info");
      EXPECT_TRUE(info.contains("ok")) << info;
      EXPECT_EQ(main_window(other)["minimized"], false);
      EXPECT_TRUE(stopped->still_stopped());
      if (step.resume_after_command) stopped.reset();
    }
    if (step.outcome == Outcome::kHidden) {
      EXPECT_TRUE(test::poll_until([&] {
        return main_window(client_)["visible"] == false && on_screen() == 0;
      })) << main_window(client_);
    } else {
      EXPECT_TRUE(test::poll_until([&] {
        const Json main = main_window(client_);
        return main["visible"] == true && main["minimized"] == true;
      })) << main_window(client_);
    }
    if (stopped) {
      EXPECT_TRUE(stopped->still_stopped());
    }
    ASSERT_EQ(client_.seam("reopen")["ok"], Json(nullptr));
    ASSERT_TRUE(test::poll_until(shown)) << main_window(client_);
  }

  // A quit while a close waits for a stopped watcher: the program ends, with
  // code 0, while the watcher is still stopped.
  ASSERT_TRUE(start_watcher());
  ASSERT_TRUE(test::poll_until(taken)) << desk->out_text();
  stopped = std::make_unique<testing::StoppedProcess>(watcher->pid());
  ASSERT_EQ(client_.seam("close", {{"window", "main"}})["ok"], Json(nullptr));
  desk->signal(SIGTERM);
  EXPECT_EQ(desk->wait_exit(30s), std::optional<int>(0)) << desk->err_text();
  EXPECT_TRUE(stopped->still_stopped());
}

TEST(HeadlessTray, TheJournalTrayTakesReportsAndQuitEndsWithCodeZero) {
  KAVRO_REQUIRE_FONT_FILES(kSymbolaFont);
  testing::TempDir dir;
  const auto socket = dir / "control.sock";
  Child desk(test::desk_binary(), {"--headless", "--control-socket", socket.string()},
             with_fonts(test::private_env(dir), dir / "fontconfig", {kSymbolaFont}), dir / "desk");
  ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();
  ASSERT_TRUE(test::poll_until([&] {
    return client.seam("tray", {{"tray", "main-tray"}})["ok"].is_object();
  }));
  EXPECT_EQ(client.seam("tray", {{"tray", "main-tray"}})["ok"]["tooltip"], "Kavro");

  ASSERT_EQ(report(client, true, false, 61)["ok"], Json(nullptr));
  Json state = client.seam("tray", {{"tray", "main-tray"}})["ok"];
  EXPECT_EQ(state["menu"][0]["label"], kRecordingPrefixZh + "01:01");
  EXPECT_EQ(state["tooltip"], kRecordingTooltip + "1:01");
  // A page in Chinese: its menu, and the tooltip in English.
  ASSERT_EQ(report(client, true, false, 3600, "zh-CN")["ok"], Json(nullptr));
  state = client.seam("tray", {{"tray", "main-tray"}})["ok"];
  EXPECT_EQ(state["menu"][0]["label"], kRecordingPrefixZh + "60:00");
  EXPECT_EQ(state["tooltip"], kRecordingTooltip + "60:00");
  ASSERT_EQ(report(client, true, true, 3601, "zh-CN")["ok"], Json(nullptr));
  EXPECT_EQ(client.seam("tray", {{"tray", "main-tray"}})["ok"]["tooltip"],
            "Kavro \u2014 3601s paused");

  EXPECT_EQ(
      client.seam("tray_click", {{"tray", "main-tray"}, {"item", "start_live_recording"}})["err"],
      "tray menu item start_live_recording is disabled");
  ASSERT_EQ(
      client.seam("tray_click", {{"tray", "main-tray"}, {"item", "stop_live_recording"}})["ok"],
      Json(nullptr));
  EXPECT_EQ(next_action(client), "stop");
  // The program may end before its answer to the click has left: only its end
  // counts.
  (void)client.seam("tray_click", {{"tray", "main-tray"}, {"item", "quit"}});
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

// The signs as the desk's fonts draw them: every one with Symbola, the play
// and window signs alone with DejaVu, none without a font; a sign that is
// left out takes its blanks with it.
TEST(HeadlessTray, EachSignWhereAnInstalledFontDrawsIt) {
  KAVRO_REQUIRE_FONT_FILES(kSymbolaFont, kDejaVuSansFont);
  struct Case {
    const char* what;
    std::vector<std::filesystem::path> fonts;
    std::vector<test::TraySign> lacking;
  };
  const std::vector<Case> cases = {
      {"Symbola", {kSymbolaFont}, {}},
      {"DejaVu alone", {kDejaVuSansFont}, test::kSignsDejaVuLacks},
      {"no font", {}, test::kEverySign},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto socket = dir / "control.sock";
    Child desk(test::desk_binary(), {"--headless", "--control-socket", socket.string()},
               with_fonts(test::private_env(dir), dir / "fontconfig", c.fonts), dir / "desk");
    ControlClient client;
    ASSERT_TRUE(client.connect(socket)) << desk.err_text();
    const auto tray = [&] { return client.seam("tray", {{"tray", "main-tray"}})["ok"]; };
    ASSERT_TRUE(test::poll_until([&] { return tray().is_object(); })) << c.what;
    const auto labels = [&] {
      std::vector<std::string> out;
      const Json state = tray();
      for (const Json& item : state["menu"]) {
        if (item.contains("label")) out.push_back(item["label"]);
      }
      return out;
    };
    const auto expected = [&c](std::vector<std::string> texts) {
      for (std::string& text : texts) text = test::without_signs(text, c.lacking);
      return texts;
    };
    EXPECT_EQ(labels(),
              expected({"Kavro", kStartZh, kPauseZh, kStopZh, kShowMainZh, kSubtitlesZh, kQuitZh}))
        << c.what;
    ASSERT_EQ(report(client, true, false, 61)["ok"], Json(nullptr));
    EXPECT_EQ(labels(), expected({kRecordingPrefixZh + "01:01", kStartZh, kPauseZh, kStopZh,
                                  kShowMainZh, kSubtitlesZh, kQuitZh}))
        << c.what;
    EXPECT_EQ(tray()["tooltip"], test::without_signs(kRecordingTooltip + "1:01", c.lacking))
        << c.what;
    ASSERT_EQ(report(client, true, true, 62, "en")["ok"], Json(nullptr));
    EXPECT_EQ(labels(), expected({kPausedPrefix + "01:02", kStart, kResume, kStop, kShowMain,
                                  kSubtitles, kQuit}))
        << c.what;
    desk.signal(SIGTERM);
    EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << c.what << desk.err_text();
  }
}

}  // namespace
}  // namespace kavro::shell
