// framework/tray_sni.h
// The Linux tray icon: a StatusNotifierItem (object /StatusNotifierItem) with
// a com.canonical.dbusmenu menu (object /MenuBar), exported on a connection of
// its own to the D-Bus session bus and registered with the desktop's
// StatusNotifierWatcher. The running time and the like go in the tooltip
// (ToolTip property, NewToolTip signal) and in the menu's labels (LayoutUpdated
// when the items change, ItemsPropertiesUpdated when only labels or enabled
// states do).
//
// A tray host that starts after the icon, or comes back (a panel restarted),
// shows it too: the icon follows the owner of the watcher's name and asks
// each new one to take it, as desktop tray items do. showing() tells whether
// a host shows it, as the watcher last said; ask_showing() asks the watcher
// again (a host registered, and the icon among the watcher's items when it
// lists them), for a watcher need not tell that its host has gone.
//
// Threading: D-Bus calls are answered on a thread of the icon's own (its own
// GLib main context), where the watcher is followed and asked too, each ask
// within 3 s; menu choices and ask_showing()'s answers are handed to
// `main_loop`. The icon's methods may be called from any thread and never
// wait for the bus. Destroying the icon cancels the asks under way (their
// answers are dropped), removes it from the bus and joins its thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/task_runner.h"
#include "framework/tray.h"

namespace kavro::framework {

// Creates the icon on the session bus, or on the bus at `bus_address` (a D-Bus
// address such as "unix:path=/tmp/x/bus"), on a connection of its own
// (base/dbus_private_connection.h). Fails when there is no bus, or when the
// bus has not answered the connection and the first calls within 3 s
// together ("cannot connect to the D-Bus session bus: the session bus did not
// answer within 3000 ms"): the program then goes on without a tray. Without
// a tray host, or with a watcher that refuses the icon or does not answer
// within what is left of the 3 s, the icon is made all the same and
// showing() says why no host shows it; it shows once a host starts.
// `main_loop` must outlive the icon.
Result<std::unique_ptr<TrayIcon>> create_sni_tray(
    TrayIconOptions options, TaskRunner& main_loop,
    std::optional<std::string> bus_address = std::nullopt);

}  // namespace kavro::framework
