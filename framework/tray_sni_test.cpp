// framework/tray_sni_test.cpp
// The StatusNotifierItem icon on a private session bus, read back by a fake
// panel the way a desktop reads it: properties, the dbusmenu layout, clicks
// and update signals. With Debian's own watcher and tray bar (on Xvfb): a
// watcher and a host that start after the icon, and a panel restarted, show
// it each time; asked now, the watcher tells a host gone without a word, and
// a stopped one counts as not showing the icon. Answers come on the main
// loop; an icon that goes first drops them.
#include "framework/tray_sni.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "testing/dbus_fakes.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/fake_app.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"
#include "testing/temp_dir.h"
#include "testing/tray_panels.h"

namespace kavro::framework {
namespace {

using testing::FakeTrayHost;

using kavro::testing::eventually;

TrayImage two_pixels() {
  // Red, then half-transparent blue.
  return TrayImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
}

TrayMenu menu_with(const std::string& status, bool recording) {
  return {TrayMenuItem::item("status", status, false),
          TrayMenuItem::item("start", "Start_now", !recording),
          TrayMenuItem::separator(),
          TrayMenuItem::item("stop", "Stop", recording),
          TrayMenuItem::separator(),
          TrayMenuItem::item("quit", "Quit", true)};
}

Json read_menu(const std::string& status, bool recording) {
  return Json::array({{{"label", status}, {"enabled", false}},
                      {{"label", "Start_now"}, {"enabled", !recording}},
                      {{"separator", true}},
                      {{"label", "Stop"}, {"enabled", recording}},
                      {{"separator", true}},
                      {{"label", "Quit"}, {"enabled", true}}});
}

class SniTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    Result<std::unique_ptr<testing::PrivateSessionBus>> bus =
        testing::PrivateSessionBus::start(temp_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
  }

  Result<std::unique_ptr<TrayIcon>> create(const std::string& tooltip = "Kavro") {
    TrayIconOptions options;
    options.id = "main-tray";
    options.title = "Kavro";
    options.icon = two_pixels();
    options.tooltip = tooltip;
    options.menu = menu_with("Idle", false);
    options.on_menu = [this](const std::string& id) { chosen_.push_back(id); };
    return create_sni_tray(std::move(options), main_loop_, bus_->address());
  }

  // Asks `icon` whether a host shows it, and runs the main loop until the
  // answer has come there.
  Status asked(TrayIcon& icon) {
    std::optional<Status> answer;
    icon.ask_showing([&answer](Status shown) { answer = std::move(shown); });
    EXPECT_FALSE(answer) << "answered within the call";
    const bool came = eventually(
        [&] {
          main_loop_.run_all();
          return answer.has_value();
        },
        std::chrono::seconds(60));
    if (!came) return Error("<no answer>");
    return *answer;
  }

  // Starts a panel, creates the icon and waits until the panel has it.
  void show_icon() {
    Result<std::unique_ptr<FakeTrayHost>> host = FakeTrayHost::start(bus_->address());
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
    Result<std::unique_ptr<TrayIcon>> icon = create();
    ASSERT_TRUE(icon.ok()) << icon.error();
    icon_ = std::move(icon).value();
    ASSERT_TRUE(host_->wait_for_items(1));
  }

  testing::TempDir temp_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  testing::FakeTaskRunner main_loop_;
  std::vector<std::string> chosen_;  // main loop (the test thread)
  // From show_icon(); the icon goes first, then the panel.
  std::unique_ptr<FakeTrayHost> host_;
  std::unique_ptr<TrayIcon> icon_;
};

// Without a tray host the icon is made all the same, says why nothing shows
// it, and waits for one; a watcher without a host holds it already.
TEST_F(SniTrayTest, WithoutATrayHostTheIconWaitsAndSaysWhy) {
  Result<std::unique_ptr<TrayIcon>> no_watcher = create();
  ASSERT_TRUE(no_watcher.ok()) << no_watcher.error();
  EXPECT_EQ((*no_watcher)->showing().message(), "no StatusNotifierWatcher on the session bus");
  no_watcher->reset();

  auto watcher = FakeTrayHost::start(bus_->address(), {.host_registered = false});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  Result<std::unique_ptr<TrayIcon>> no_host = create();
  ASSERT_TRUE(no_host.ok()) << no_host.error();
  EXPECT_EQ((*no_host)->showing().message(), "the StatusNotifierWatcher has no host registered");
  EXPECT_EQ((*watcher)->items().size(), 1u);
}

// Asked now, the watcher's answer decides: a registered host and the icon
// among the watcher's items show it; no host, a watcher that does not hold
// the icon, or no watcher at all do not.
TEST_F(SniTrayTest, AskedNowTheWatcherSaysWhetherAHostShowsTheIcon) {
  struct Case {
    const char* what;
    std::optional<FakeTrayHost::Options> watcher;
    std::string answer;  // ask_showing()'s message, empty for Ok
  };
  const std::vector<Case> cases = {
      {"a host, the icon held", FakeTrayHost::Options{}, ""},
      {"no host", FakeTrayHost::Options{.host_registered = false},
       "the StatusNotifierWatcher has no host registered"},
      {"a host, the icon not held", FakeTrayHost::Options{.lists_items = false},
       "the StatusNotifierWatcher does not hold the tray icon"},
      {"no watcher", std::nullopt, "no StatusNotifierWatcher on the session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeTrayHost> watcher;
    if (c.watcher) {
      auto started = FakeTrayHost::start(bus_->address(), *c.watcher);
      ASSERT_TRUE(started.ok()) << started.error();
      watcher = std::move(started).value();
    }
    Result<std::unique_ptr<TrayIcon>> icon = create();
    ASSERT_TRUE(icon.ok()) << icon.error();
    if (watcher) {
      ASSERT_TRUE(watcher->wait_for_items(1));
    }
    const Status answer = asked(**icon);
    EXPECT_EQ(answer.ok(), c.answer.empty());
    EXPECT_EQ(answer.message(), c.answer);
  }
}

TEST_F(SniTrayTest, WithoutABusTheIconIsNotCreated) {
  TrayIconOptions options;
  options.id = "main-tray";
  Result<std::unique_ptr<TrayIcon>> made =
      create_sni_tray(std::move(options), main_loop_, "unix:path=" + (temp_ / "no-bus").string());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("cannot connect to the D-Bus session bus: ", 0), 0u) << made.error();
}

// A session bus that takes the connection and never answers (its daemon
// stopped): the icon is not created, and the failure says the bus is silent.
TEST_F(SniTrayTest, OnASilentBusTheIconIsNotCreated) {
  testing::StoppedProcess stopped(bus_->pid());
  Result<std::unique_ptr<TrayIcon>> made = create();
  EXPECT_EQ(made.error(),
            "cannot connect to the D-Bus session bus: the session bus did not answer within "
            "3000 ms");
  EXPECT_TRUE(stopped.still_stopped());
}

TEST_F(SniTrayTest, ThePanelReadsTheIconItsTooltipAndItsMenu) {
  ASSERT_NO_FATAL_FAILURE(show_icon());
  const FakeTrayHost& panel = *host_;
  EXPECT_TRUE(icon_->showing().ok()) << icon_->showing().message();

  EXPECT_EQ(panel.item_property("Id").value(), "main-tray");
  EXPECT_EQ(panel.item_property("Title").value(), "Kavro");
  EXPECT_EQ(panel.item_property("Status").value(), "Active");
  EXPECT_EQ(panel.item_property("ItemIsMenu").value(), true);
  EXPECT_EQ(panel.item_property("Menu").value(), "/MenuBar");
  // Pixmaps are ARGB in network byte order.
  EXPECT_EQ(panel.icon().value(),
            (Json{{"width", 2}, {"height", 1}, {"bytes", 8}, {"argb_first", {255, 255, 0, 0}}}));
  EXPECT_EQ(panel.tooltip().value(), "Kavro");
  EXPECT_EQ(panel.menu().value(), read_menu("Idle", false));
}

TEST_F(SniTrayTest, ChoicesReachTheHandlerOnTheMainLoop) {
  ASSERT_NO_FATAL_FAILURE(show_icon());
  const FakeTrayHost& panel = *host_;

  ASSERT_TRUE(panel.click("Start_now").ok());
  ASSERT_TRUE(panel.click("Quit").ok());
  // Disabled items and separators cannot be chosen, whatever a panel sends.
  ASSERT_TRUE(panel.click("Stop").ok());
  ASSERT_TRUE(panel.click("Idle").ok());
  ASSERT_TRUE(panel.click_position(2).ok());
  // The Event calls were answered, so every choice is queued by now.
  EXPECT_TRUE(chosen_.empty());  // nothing runs off the main loop
  main_loop_.run_all();
  EXPECT_EQ(chosen_, (std::vector<std::string>{"start", "quit"}));
}

TEST_F(SniTrayTest, UpdatesAreSignalledAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(show_icon());
  const FakeTrayHost& panel = *host_;
  TrayIcon& tray = *icon_;

  ASSERT_TRUE(tray.set_tooltip("Kavro — 1:05").ok());
  EXPECT_EQ(panel.tooltip().value(), "Kavro — 1:05");
  EXPECT_TRUE(eventually([&] { return panel.tooltip_signals() == 1; }));

  // Same items, new labels and states: the panel is told item by item.
  ASSERT_TRUE(tray.set_menu(menu_with("Recording 01:05", true)).ok());
  EXPECT_EQ(panel.menu().value(), read_menu("Recording 01:05", true));
  EXPECT_TRUE(eventually([&] { return panel.menu_signals() == 1; }));
  ASSERT_TRUE(panel.click("Stop").ok());

  // Another shape: the panel fetches the layout again; known ids keep routing.
  TrayMenu shorter = {TrayMenuItem::item("stop", "Stop", true),
                      TrayMenuItem::item("quit", "Quit", true)};
  ASSERT_TRUE(tray.set_menu(shorter).ok());
  EXPECT_EQ(panel.menu().value(), Json::parse(R"([{"label":"Stop","enabled":true},
                                                  {"label":"Quit","enabled":true}])"));
  EXPECT_TRUE(eventually([&] { return panel.menu_signals() == 2; }));
  ASSERT_TRUE(panel.click("Stop").ok());
  main_loop_.run_all();
  EXPECT_EQ(chosen_, (std::vector<std::string>{"stop", "stop"}));

  // An unchanged menu sends nothing; a menu with a repeated id is refused.
  ASSERT_TRUE(tray.set_menu(shorter).ok());
  EXPECT_EQ(tray.set_menu({TrayMenuItem::item("a", "A", true), TrayMenuItem::item("a", "B", true)})
                .message(),
            "tray menu item id used twice: a");
  ASSERT_TRUE(tray.set_tooltip("Kavro").ok());
  EXPECT_TRUE(eventually([&] { return panel.tooltip_signals() == 2; }));
  EXPECT_EQ(panel.menu_signals(), 2);
}

TEST_F(SniTrayTest, ARestartedPanelGetsTheIconAgainAndAGoneIconLeavesTheBus) {
  ASSERT_NO_FATAL_FAILURE(show_icon());

  host_.reset();
  EXPECT_TRUE(eventually([&] { return !icon_->showing().ok(); }));
  auto restarted = FakeTrayHost::start(bus_->address());
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_TRUE((*restarted)->wait_for_items(1));
  EXPECT_EQ((*restarted)->tooltip().value(), "Kavro");
  EXPECT_TRUE(eventually([&] { return icon_->showing().ok(); })) << icon_->showing().message();

  icon_.reset();
  EXPECT_FALSE((*restarted)->tooltip().ok());
}

// Debian's standalone watcher and tray bar, started after the icon: the
// watcher takes the icon once it starts, and the icon shows once a host
// registers with it. Then a panel that is its own watcher (the bar with
// --watcher), started, ended and started again: the icon is taken again
// each time, and is not shown while the panel is away.
TEST_F(SniTrayTest, AWatcherAndAHostThatStartLaterOrComeBackShowTheIcon) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "status-notifier-watcher", "gtk-sni-tray-standalone");
  auto display = testing::PrivateDisplay::start();
  ASSERT_TRUE(display.ok()) << display.error();
  Result<std::unique_ptr<TrayIcon>> made = create();
  ASSERT_TRUE(made.ok()) << made.error();
  const TrayIcon& icon = **made;
  EXPECT_EQ(icon.showing().message(), "no StatusNotifierWatcher on the session bus");
  // This process's icons are named org.kde.StatusNotifierItem-<pid>-<n>.
  const std::string ours = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  const auto taken = [&] {
    for (const std::string& item : testing::tray_watcher_items(*bus_)) {
      if (item.rfind(ours, 0) == 0) return true;
    }
    return false;
  };

  Result<ChildProcess> watcher = testing::start_tray_watcher(*bus_);
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  EXPECT_TRUE(eventually(taken, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] {
    return icon.showing().message() == "the StatusNotifierWatcher has no host registered";
  })) << icon.showing().message();
  Result<ChildProcess> bar = testing::start_tray_panel(*bus_, (*display)->name(), {});
  ASSERT_TRUE(bar.ok()) << bar.error();
  EXPECT_TRUE(eventually([&] { return icon.showing().ok(); }, std::chrono::seconds(30)))
      << icon.showing().message();
  ASSERT_TRUE(testing::end_tray_program(*bus_, *bar, false).ok());
  ASSERT_TRUE(testing::end_tray_program(*bus_, *watcher, true).ok());
  EXPECT_TRUE(eventually([&] {
    return icon.showing().message() == "no StatusNotifierWatcher on the session bus";
  })) << icon.showing().message();

  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("panel start " + std::to_string(start));
    Result<ChildProcess> panel =
        testing::start_tray_panel(*bus_, (*display)->name(), {.own_watcher = true});
    ASSERT_TRUE(panel.ok()) << panel.error();
    EXPECT_TRUE(eventually(taken, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return icon.showing().ok(); }, std::chrono::seconds(30)))
        << icon.showing().message();
    ASSERT_TRUE(testing::end_tray_program(*bus_, *panel, true).ok());
    EXPECT_TRUE(eventually([&] { return !icon.showing().ok(); })) << "still shown";
  }
}

// Debian's watcher with its tray bar beside it. The bar ended leaves the
// watcher without a host, and the watcher need not announce it: asked, it
// says so, and the bar started again shows the icon. A stopped watcher does
// not answer: after the tray's limit the icon counts as not shown.
TEST_F(SniTrayTest, AskedNowAWatcherWhoseHostEndedOrThatStoppedSaysNotShown) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "status-notifier-watcher", "gtk-sni-tray-standalone");
  auto display = testing::PrivateDisplay::start();
  ASSERT_TRUE(display.ok()) << display.error();
  Result<ChildProcess> watcher = testing::start_tray_watcher(*bus_);
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  std::optional<ChildProcess> bar;
  const auto start_bar = [&] {
    Result<ChildProcess> started = testing::start_tray_panel(*bus_, (*display)->name(), {});
    if (!started.ok()) return ::testing::AssertionFailure() << started.error();
    bar.emplace(std::move(started).value());
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(start_bar());
  Result<std::unique_ptr<TrayIcon>> made = create();
  ASSERT_TRUE(made.ok()) << made.error();
  TrayIcon& icon = **made;
  EXPECT_TRUE(eventually([&] { return icon.showing().ok(); }, std::chrono::seconds(30)))
      << icon.showing().message();

  struct Step {
    const char* what;
    std::function<::testing::AssertionResult()> act;
    std::string answer;  // ask_showing()'s message, empty for Ok
  };
  std::unique_ptr<testing::StoppedProcess> stopped;
  const std::vector<Step> steps = {
      {"host present", [] { return ::testing::AssertionSuccess(); }, ""},
      {"bar ended, the watcher stays",
       [&] {
         const Status ended = testing::end_tray_program(*bus_, *bar, false);
         if (!ended.ok()) return ::testing::AssertionFailure() << ended.message();
         if (!eventually([&] { return !testing::tray_watcher_has_host(*bus_); })) {
           return ::testing::AssertionFailure() << "the watcher still has a host";
         }
         return ::testing::AssertionSuccess();
       },
       "the StatusNotifierWatcher has no host registered"},
      {"bar back", start_bar, ""},
      {"watcher stopped",
       [&] {
         stopped = std::make_unique<testing::StoppedProcess>(watcher->pid());
         return ::testing::AssertionSuccess();
       },
       "the StatusNotifierWatcher did not answer within 3000 ms"},
      {"watcher going on",
       [&] {
         stopped.reset();
         return ::testing::AssertionSuccess();
       },
       ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    const Status answer = asked(icon);
    EXPECT_EQ(answer.ok(), step.answer.empty());
    EXPECT_EQ(answer.message(), step.answer);
    if (stopped) {
      EXPECT_TRUE(stopped->still_stopped());
    }
  }
}

// Debian's watcher, stopped: asks made at once are answered each, on the
// main loop, as not shown once the tray's limit has passed. An icon that goes
// while an ask is out drops its answer and does not wait for the watcher.
TEST_F(SniTrayTest, AsksOfAStoppedWatcherAreAnsweredAfterTheLimitOrDroppedWithTheIcon) {
  KAVRO_REQUIRE_PROGRAMS("status-notifier-watcher");
  Result<ChildProcess> watcher = testing::start_tray_watcher(*bus_);
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  Result<std::unique_ptr<TrayIcon>> made = create();
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<TrayIcon> icon = std::move(made).value();
  ASSERT_TRUE(eventually([&] {
    return icon->showing().message() == "the StatusNotifierWatcher has no host registered";
  })) << icon->showing().message();

  testing::StoppedProcess stopped(watcher->pid());
  std::vector<std::string> answers;  // main loop (the test thread)
  for (int ask = 0; ask < 2; ++ask) {
    icon->ask_showing([&answers](Status shown) { answers.push_back(shown.message()); });
  }
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(eventually(
      [&] {
        main_loop_.run_all();
        return answers.size() == 2;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(answers,
            std::vector<std::string>(2, "the StatusNotifierWatcher did not answer within 3000 ms"));
  EXPECT_TRUE(stopped.still_stopped());

  answers.clear();
  icon->ask_showing([&answers](Status shown) { answers.push_back(shown.message()); });
  icon.reset();
  main_loop_.run_all();
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(stopped.still_stopped());
}

}  // namespace
}  // namespace kavro::framework
