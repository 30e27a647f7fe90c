// sonotap/bus_connection.h
// sonotap's own D-Bus connections, for the sleep inhibitors: each made to one
// bus and kept by its owner, never GIO's shared connection (which ends the
// process when its bus goes away); closed and released when destroyed.
// Making a connection has a time limit (kBusAnswerLimit, the bus's
// authentication and its Hello together): a bus that takes the connection and
// never answers fails it with "the bus at <address> did not answer within 5
// s". A stop request given with the stop token abandons it at once.
//
//   Result<BusConnection> bus = connect_session_bus(stop);   // "session bus: ..."
//   BusCancellable cancel(stop);
//   GVariant* reply = g_dbus_connection_call_sync(bus->get(), ..., kBusAnswerMs,
//                                                 cancel.get(), &error);
// Threading: a GDBus connection may be used from any thread; the connecting
// functions block for the handshake, at most kBusAnswerLimit.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GError GError;

namespace kavro::sonotap {

// The longest any bus, or any service on it, is waited for: each connection
// and each call. Both answer at once when they work.
inline constexpr std::chrono::milliseconds kBusAnswerLimit{5000};
inline constexpr int kBusAnswerMs = static_cast<int>(kBusAnswerLimit.count());

struct BusConnectionClose {
  void operator()(GDBusConnection* connection) const;
};
using BusConnection = std::unique_ptr<GDBusConnection, BusConnectionClose>;

// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
Result<BusConnection> connect_system_bus(std::stop_token stop = {});
// The user's session bus: DBUS_SESSION_BUS_ADDRESS, else the user bus at
// $XDG_RUNTIME_DIR/bus.
Result<BusConnection> connect_session_bus(std::stop_token stop = {});
// Writes what was sent on `connection` to the bus, waiting at most
// kBusAnswerLimit for the bus to take it.
Status flush_bus(GDBusConnection* connection);
// True once the bus went away: the connection is of no more use.
bool bus_closed(const BusConnection& connection);
// The error's text without GDBus's remote-error prefix ("unknown error" for
// none); frees the error.
std::string take_bus_error(GError* error);
// As take_bus_error() for a failed call to `service`, where a call out of
// time says "<service> did not answer within 5 s" and a cancelled one
// "abandoned".
std::string take_call_error(GError* error, const std::string& service);

// A GCancellable that is cancelled when `stop` is requested (at once when it
// already was), for the calls made on a connection. Owns it.
class BusCancellable {
 public:
  explicit BusCancellable(std::stop_token stop);
  ~BusCancellable();
  BusCancellable(const BusCancellable&) = delete;
  BusCancellable& operator=(const BusCancellable&) = delete;
  GCancellable* get() const { return cancellable_.get(); }

 private:
  struct Unref {
    void operator()(GCancellable* cancellable) const;
  };
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const;
  };
  std::unique_ptr<GCancellable, Unref> cancellable_;
  std::stop_callback<Cancel> on_stop_;  // after cancellable_: made last, gone first
};

}  // namespace kavro::sonotap
