// sonotap/logind_sleep_prevention.cpp
#include "sonotap/logind_sleep_prevention.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <utility>

namespace kavro::sonotap {
namespace {

// logind answers at once; a bus that does not answer must not hold up the
// capture for long.
constexpr int kCallTimeoutMs = 5000;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

LogindSleepPrevention::LogindSleepPrevention(std::function<void(const std::string&)> report)
    : report_(std::move(report)) {}

LogindSleepPrevention::~LogindSleepPrevention() {
  inhibitor_.reset();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

void LogindSleepPrevention::begin() {
  if (inhibitor_.valid()) return;
  Status taken = inhibit();
  if (taken.ok() || reported_) return;
  reported_ = true;
  report_("cannot keep the machine awake during the capture (logind: " + taken.message() +
          "); recording anyway");
}

void LogindSleepPrevention::end() { inhibitor_.reset(); }

Status LogindSleepPrevention::inhibit() {
  GError* error = nullptr;
  if (connection_ == nullptr) {
    // A connection of our own: the shared one would end the process when the
    // bus goes away.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) return Unavailable("system bus: " + take_error(error));
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) return Unavailable("system bus: " + take_error(error));
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", kWhat, kWho, kReason, kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    const std::string text = take_error(error);
    // A connection that broke is made again at the next attempt.
    if (g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    return Unavailable(text);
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
    return Unavailable("Inhibit answered no descriptor" +
                       (error ? ": " + take_error(error) : std::string()));
  }
  inhibitor_.reset(fd);
  return Status::Ok();
}

}  // namespace kavro::sonotap
