// base/dbus_private_connection.h
// A connection of the caller's own to a D-Bus message bus, made and used
// with a time limit, never GLib's shared connection (g_bus_get): that one's
// first use on a bus that takes connections and never answers (a stopped
// dbus-daemon) waits with no limit, and every later user of it waits too.
//
// GDBus's own making of a bus connection waits without a limit for the bus's
// answer to the authentication, and asks Hello with no way to cancel it. So
// the connection is made as to a peer (the socket and the authentication,
// both cancellable), and Hello is then asked like any other call. Each step
// runs asynchronously on a GLib main context of the step's own, which the
// calling thread runs until the answer comes, the wait's limit passes, the
// calling thread's runner stops (base/thread_cancel.h) or the wait's stop
// flag is set; the step is then cancelled, which GIO carries out at once.
//
//   const DBusWait wait = DBusWait::within(std::chrono::seconds(5));
//   Result<DBusPrivateConnection> bus = DBusPrivateConnection::connect(address, wait);
//   if (!bus.ok()) ...  // DeadlineExceeded for a silent bus, Cancelled, Unavailable
//   Result<DBusReply> reply = bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus",
//                                        "org.freedesktop.DBus", "ListNames"}, wait);
//
// GDBus does not know a connection made as to a peer for a bus connection: a
// signal subscription on it names no sender, and its match rule is added
// with a call of the bus's AddMatch.
//
// Threading: connect() and call() block the calling thread for their wait at
// most; call() may be used from several threads at once. Destroying the
// object closes the connection: GDBus closes it locally, without waiting for
// the bus, unless a write is under way that a silent bus no longer takes
// (its socket's buffer full, after hundreds of kilobytes sent unread).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace kavro {

// How long a connection or call may wait for its answer, and what else ends
// the wait: the calling thread's runner stopping, or `stop` (when given)
// becoming true. One wait may be shared by several steps: they then share its
// deadline.
struct DBusWait {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit{0};  // for the message: "within <limit> ms"
  const std::atomic<bool>* stop = nullptr;

  static DBusWait within(std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr) {
    return DBusWait{std::chrono::steady_clock::now() + limit, limit, stop};
  }
};

// A method call: the destination's bus name, the object path, the interface,
// the method, its arguments (a floating GVariant tuple, taken over; none when
// null) and the type of the reply (checked when given, such as "(b)").
struct DBusCall {
  const char* destination = nullptr;
  const char* path = nullptr;
  const char* interface = nullptr;
  const char* method = nullptr;
  GVariant* args = nullptr;
  const char* reply_type = nullptr;
  // False: a service that is not running is not started by the bus for it.
  bool auto_start = true;
};

struct DBusReplyUnref {
  void operator()(GVariant* reply) const;
};
using DBusReply = std::unique_ptr<GVariant, DBusReplyUnref>;

class DBusPrivateConnection {
 public:
  // Connects to the message bus at `address` (a D-Bus address) and says
  // Hello, both within `wait`. Fails with
  //   Unavailable(GIO's reason) when no bus takes the connection or the bus
  //     refuses it ("Could not connect: No such file or directory");
  //   DeadlineExceeded("the bus did not answer within <n> ms");
  //   Cancelled("stopped waiting for the bus").
  // The messages never carry the address (nor so the bus's GUID).
  static Result<DBusPrivateConnection> connect(const std::string& address, const DBusWait& wait);

  DBusPrivateConnection(DBusPrivateConnection&& other) noexcept;
  DBusPrivateConnection& operator=(DBusPrivateConnection&& other) noexcept;
  DBusPrivateConnection(const DBusPrivateConnection&) = delete;
  DBusPrivateConnection& operator=(const DBusPrivateConnection&) = delete;
  ~DBusPrivateConnection();

  // Calls a method within `wait`. The reply; or the error the bus or the
  // service answered as Unavailable(GDBus's message); or
  //   DeadlineExceeded("<destination> did not answer <method> within <n> ms");
  //   Cancelled("stopped waiting for <destination> to answer <method>").
  Result<DBusReply> call(const DBusCall& call, const DBusWait& wait) const;

  // The connection, for exporting objects and emitting signals; owned here.
  GDBusConnection* get() const { return connection_; }

 private:
  DBusPrivateConnection(GMainContext* context, GDBusConnection* connection)
      : context_(context), connection_(connection) {}
  void close();

  // Where GDBus tells of the connection's end; run once more at the close.
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace kavro
