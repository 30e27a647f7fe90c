// sonotap/bus_connection.cpp
#include "sonotap/bus_connection.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/thread_name.h"

namespace kavro::sonotap {
namespace {

std::string describe_limit() {
  return std::to_string(kBusAnswerLimit.count() / 1000) + " s";
}

// Cancels `cancellable` once kBusAnswerLimit has passed, unless ended first;
// says whether it did. A thread of its own waits for the limit.
class AnswerLimit {
 public:
  explicit AnswerLimit(GCancellable* cancellable)
      : watcher_(start_named_thread("bus-limit", [this, cancellable] {
          std::unique_lock lock(mu_);
          if (!ended_changed_.wait_for(lock, kBusAnswerLimit, [this] { return ended_; })) {
            late_ = true;
            g_cancellable_cancel(cancellable);
          }
        })) {}
  ~AnswerLimit() { end(); }
  // Ends the watch; true when the limit had passed.
  bool end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return late_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_changed_;
  bool ended_ = false;  // guarded by mu_
  bool late_ = false;   // guarded by mu_ until the watcher is joined
  std::thread watcher_;
};

// GDBus's own making of a bus connection waits without a limit for the
// bus's answer to the authentication, and 25 s with no way to cancel it for
// the answer to Hello: a bus that takes the connection and never answers
// would hold the capture that long or for ever. So the connection is made as
// to a peer, under a limit that cancels it, and Hello is asked under the
// same limit.
Result<BusConnection> connect_to(const std::string& address, std::stop_token stop) {
  BusCancellable cancel(stop);
  AnswerLimit limit(cancel.get());
  GError* error = nullptr;
  BusConnection connection(g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancel.get(),
      &error));
  GVariant* hello = nullptr;
  if (connection) {
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    hello = g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                                        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                        kBusAnswerMs, cancel.get(), &error);
  }
  const bool late = limit.end();
  if (hello != nullptr) {
    g_variant_unref(hello);
    return connection;
  }
  const std::string why = take_bus_error(error);
  if (stop.stop_requested()) return Cancelled("abandoned");
  if (late) {
    return Unavailable("the bus at " + address + " did not answer within " + describe_limit());
  }
  return Unavailable(why);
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

BusCancellable::BusCancellable(std::stop_token stop)
    : cancellable_(g_cancellable_new()), on_stop_(std::move(stop), Cancel{cancellable_.get()}) {}

BusCancellable::~BusCancellable() = default;

void BusCancellable::Unref::operator()(GCancellable* cancellable) const {
  g_object_unref(cancellable);
}

void BusCancellable::Cancel::operator()() const { g_cancellable_cancel(cancellable); }

Result<BusConnection> connect_system_bus(std::stop_token stop) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return Unavailable("system bus: " + take_bus_error(error));
  Result<BusConnection> connection = connect_to(address, std::move(stop));
  g_free(address);
  if (!connection.ok()) return connection.status().with_prefix("system bus: ");
  return connection;
}

Result<BusConnection> connect_session_bus(std::stop_token stop) {
  Result<std::string> address = session_bus_address();
  if (!address.ok()) return Unavailable("session bus: " + address.error());
  Result<BusConnection> connection = connect_to(*address, std::move(stop));
  if (!connection.ok()) return connection.status().with_prefix("session bus: ");
  return connection;
}

Status flush_bus(GDBusConnection* connection) {
  BusCancellable cancel{std::stop_token()};
  AnswerLimit limit(cancel.get());
  GError* error = nullptr;
  const bool flushed = g_dbus_connection_flush_sync(connection, cancel.get(), &error);
  const bool late = limit.end();
  if (flushed) return Status::Ok();
  const std::string why = take_bus_error(error);
  if (late) return Unavailable("the bus took nothing within " + describe_limit());
  return Unavailable(why);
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

std::string take_call_error(GError* error, const std::string& service) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_error_free(error);
    return service + " did not answer within " + describe_limit();
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return "abandoned";
  }
  return take_bus_error(error);
}

}  // namespace kavro::sonotap
