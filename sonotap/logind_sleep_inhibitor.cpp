// sonotap/logind_sleep_inhibitor.cpp
#include "sonotap/logind_sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace kavro::sonotap {

Status LogindSleepInhibitor::take(std::stop_token stop) {
  if (inhibitor_.valid()) return Status::Ok();
  if (!connection_) {
    Result<BusConnection> bus = connect_system_bus(stop);
    if (!bus.ok()) return bus.status().with_prefix("logind: ");
    connection_ = std::move(bus).value();
  }
  BusCancellable cancel(stop);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", kWhat, kWho, kSleepReason, kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kBusAnswerMs, nullptr, &fds, cancel.get(), &error);
  if (reply == nullptr) {
    const std::string text = take_call_error(error, "org.freedesktop.login1");
    // A connection that broke is made again at the next attempt.
    if (bus_closed(connection_)) connection_.reset();
    return Unavailable("logind: " + text);
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr) {
    fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate, close-on-exec
    g_object_unref(fds);
  }
  if (fd < 0) {
    return Unavailable("logind: Inhibit answered no descriptor" +
                       (error ? ": " + take_bus_error(error) : std::string()));
  }
  inhibitor_.reset(fd);
  return Status::Ok();
}

}  // namespace kavro::sonotap
