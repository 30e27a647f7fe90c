// testing/tray_panels.h
// Real status-notifier peers on a private session bus (testing/dbus_session.h)
// for the tray's tests: Debian's standalone StatusNotifierWatcher
// (status-notifier-watcher) and a standalone tray bar (gtk-sni-tray-standalone),
// a host that shows the icons the watcher holds, on a private X display. With
// `own_watcher` the bar is its own watcher too, as a desktop panel is (Xfce's,
// KDE's): ending it and starting it again is a panel restarted. Each
// ChildProcess owns its program and kills it when destroyed. Test code only;
// one owner thread.
//
//   KAVRO_REQUIRE_PROGRAMS("Xvfb", "status-notifier-watcher", "gtk-sni-tray-standalone");
//   auto display = PrivateDisplay::start(tmp / "x");
//   auto panel = start_tray_panel(*bus, (*display)->name(), {.own_watcher = true});
//   ... tray_watcher_items(*bus) ...
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/dbus_session.h"

namespace kavro::testing {

// A private X server (Xvfb) on a display number it picks itself.
class PrivateDisplay {
 public:
  static Result<std::unique_ptr<PrivateDisplay>> start();
  const std::string& name() const { return name_; }  // ":<n>", for DISPLAY

 private:
  PrivateDisplay(ChildProcess server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  ChildProcess server_;
  std::string name_;
};

// Starts status-notifier-watcher on `bus` and waits until it owns
// org.kde.StatusNotifierWatcher.
Result<ChildProcess> start_tray_watcher(const PrivateSessionBus& bus);

struct TrayPanelOptions {
  bool own_watcher = false;  // the bar is the watcher too (when none runs)
};

// Starts gtk-sni-tray-standalone on `bus`, its bar on `display`, and waits
// until the watcher says a host is registered.
Result<ChildProcess> start_tray_panel(const PrivateSessionBus& bus, const std::string& display,
                                      TrayPanelOptions options);

// The services the watcher on `bus` holds (its RegisteredStatusNotifierItems);
// none when no watcher answers.
std::vector<std::string> tray_watcher_items(const PrivateSessionBus& bus);

// Whether the watcher on `bus` says a host is registered (its
// IsStatusNotifierHostRegistered); false when no watcher answers.
bool tray_watcher_has_host(const PrivateSessionBus& bus);

// Ends `program` (SIGTERM) and waits until it has ended and, when it
// `owned_watcher`, until the bus has let the watcher's name go.
Status end_tray_program(const PrivateSessionBus& bus, ChildProcess& program, bool owned_watcher);

}  // namespace kavro::testing
