// sonotap/bus_connection.cpp
#include "sonotap/bus_connection.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace kavro::sonotap {
namespace {

Result<BusConnection> connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return Unavailable(take_bus_error(error));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return BusConnection(connection);
}

// Not GIO's own lookup of the session bus: with no address and no user bus
// it falls back to X11 autolaunch, which starts a bus daemon of its own that
// outlives the capture, and no desktop service runs on a bus just started.
Result<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return Unavailable("none (no DBUS_SESSION_BUS_ADDRESS, no XDG_RUNTIME_DIR)");
  }
  const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
  std::error_code ignored;
  if (!std::filesystem::is_socket(socket, ignored)) {
    return Unavailable("none (no DBUS_SESSION_BUS_ADDRESS, no " + socket.string() + ")");
  }
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace

void BusConnectionClose::operator()(GDBusConnection* connection) const {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

Result<BusConnection> connect_system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return Unavailable("system bus: " + take_bus_error(error));
  Result<BusConnection> connection = connect_to(address);
  g_free(address);
  if (!connection.ok()) return Unavailable("system bus: " + connection.error());
  return connection;
}

Result<BusConnection> connect_session_bus() {
  Result<std::string> address = session_bus_address();
  if (!address.ok()) return Unavailable("session bus: " + address.error());
  Result<BusConnection> connection = connect_to(*address);
  if (!connection.ok()) return Unavailable("session bus: " + connection.error());
  return connection;
}

bool bus_closed(const BusConnection& connection) {
  return g_dbus_connection_is_closed(connection.get());
}

std::string take_bus_error(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace kavro::sonotap
