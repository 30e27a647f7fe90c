// testing/tray_panels.cpp
#include "testing/tray_panels.h"

#include <signal.h>

#include "testing/eventually.h"

namespace kavro::testing {
namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

Result<std::string> watcher_property(const PrivateSessionBus& bus, const std::string& name) {
  return bus.send({std::string("--dest=") + kWatcher, "/StatusNotifierWatcher",
                   "org.freedesktop.DBus.Properties.Get", std::string("string:") + kWatcher,
                   "string:" + name});
}

}  // namespace

Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::start() {
  ProcessOptions options;
  // The display number is written to the descriptor given (stdout here).
  options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  options.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess server, ChildProcess::spawn(options));
  KAVRO_RETURN_IF_ERROR(wait_until_ready(
      server, [&] { return server.stdout_text().find('\n') != std::string::npos; }));
  const std::string& printed = server.stdout_text();
  std::string name = ":" + printed.substr(0, printed.find('\n'));
  return std::unique_ptr<PrivateDisplay>(new PrivateDisplay(std::move(server), std::move(name)));
}

Result<ChildProcess> start_tray_watcher(const PrivateSessionBus& bus) {
  ProcessOptions options;
  options.argv = {"status-notifier-watcher"};
  options.set_env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess watcher, ChildProcess::spawn(options));
  KAVRO_RETURN_IF_ERROR(wait_until_ready(watcher, [&] { return bus.name_has_owner(kWatcher); }));
  return watcher;
}

Result<ChildProcess> start_tray_panel(const PrivateSessionBus& bus, const std::string& display,
                                      TrayPanelOptions panel) {
  ProcessOptions options;
  options.argv = {"gtk-sni-tray-standalone"};
  if (panel.own_watcher) options.argv.push_back("--watcher");
  options.set_env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                     {"DISPLAY", display},
                     {"GDK_BACKEND", "x11"},
                     {"NO_AT_BRIDGE", "1"}};
  options.unset_env = {"WAYLAND_DISPLAY"};
  options.stdout_mode = Stdio::kNull;
  // With --watcher the panel's host asks its own watcher before that one
  // answers, now and then, and the panel ends at once with code 1 and
  // "UnknownObject" (about 1 start in 30 on a quiet machine), or, when the
  // watcher has not yet taken its name, "ServiceUnknown" (seen on a loaded
  // machine): a start that ends so is made again, a few times.
  constexpr int kStarts = 5;
  for (int start = 1;; ++start) {
    KAVRO_ASSIGN_OR_RETURN(ChildProcess bar, ChildProcess::spawn(options));
    const Status ready = wait_until_ready(bar, [&] { return tray_watcher_has_host(bus); });
    if (ready.ok()) return bar;
    const bool own_watcher_race =
        panel.own_watcher && (ready.message().find("UnknownObject") != std::string::npos ||
                              ready.message().find("ServiceUnknown") != std::string::npos);
    if (!own_watcher_race || start == kStarts) return ready;
    // The name goes with the ended panel before the next one takes it.
    if (!eventually([&] { return !bus.name_has_owner(kWatcher); })) return ready;
  }
}

bool tray_watcher_has_host(const PrivateSessionBus& bus) {
  Result<std::string> host = watcher_property(bus, "IsStatusNotifierHostRegistered");
  return host.ok() && host->find("boolean true") != std::string::npos;
}

std::vector<std::string> tray_watcher_items(const PrivateSessionBus& bus) {
  Result<std::string> reply = watcher_property(bus, "RegisteredStatusNotifierItems");
  if (!reply.ok()) return {};
  // dbus-send prints each one as: string "<service>"
  std::vector<std::string> items;
  const std::string mark = "string \"";
  for (size_t at = reply->find(mark); at != std::string::npos; at = reply->find(mark, at)) {
    at += mark.size();
    const size_t end = reply->find('"', at);
    if (end == std::string::npos) break;
    items.push_back(reply->substr(at, end - at));
    at = end;
  }
  return items;
}

Status end_tray_program(const PrivateSessionBus& bus, ChildProcess& program, bool owned_watcher) {
  KAVRO_RETURN_IF_ERROR(program.signal(SIGTERM));
  KAVRO_RETURN_IF_ERROR(program.wait().status());
  // The bus lets the name go once it has read the program's end.
  if (owned_watcher && !eventually([&] { return !bus.name_has_owner(kWatcher); })) {
    return Error(program.program() + " ended, but the watcher's name is still owned");
  }
  return Status::Ok();
}

}  // namespace kavro::testing
