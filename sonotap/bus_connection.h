// sonotap/bus_connection.h
// sonotap's own D-Bus connections, for the sleep inhibitors: each made to one
// bus and kept by its owner, never GIO's shared connection (which ends the
// process when its bus goes away); closed and released when destroyed.
//
//   Result<BusConnection> bus = connect_session_bus();   // "session bus: ..."
//   GVariant* reply = g_dbus_connection_call_sync(bus->get(), ...);
// Threading: a GDBus connection may be used from any thread; the functions
// block for the connection's handshake.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace kavro::sonotap {

struct BusConnectionClose {
  void operator()(GDBusConnection* connection) const;
};
using BusConnection = std::unique_ptr<GDBusConnection, BusConnectionClose>;

// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
Result<BusConnection> connect_system_bus();
// The user's session bus: DBUS_SESSION_BUS_ADDRESS, else the user bus at
// $XDG_RUNTIME_DIR/bus.
Result<BusConnection> connect_session_bus();
// True once the bus went away: the connection is of no more use.
bool bus_closed(const BusConnection& connection);
// The error's text without GDBus's remote-error prefix ("unknown error" for
// none); frees the error.
std::string take_bus_error(GError* error);

}  // namespace kavro::sonotap
