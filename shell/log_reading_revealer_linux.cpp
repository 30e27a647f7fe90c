// shell/log_reading_revealer_linux.cpp
// GIO's D-Bus for the file manager request; base/child_process for xdg-open.
#include "shell/log_reading_revealer_linux.h"

#include <gio/gio.h>

#include <memory>
#include <system_error>

#include "base/child_process.h"
#include "base/os_error.h"
#include "base/path_text.h"

namespace kavro::shell {
namespace fs = std::filesystem;

namespace {

constexpr int kCallTimeoutMs = 5000;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct CharsDeleter {
  void operator()(gchar* s) const { g_free(s); }
};
using GErrorHolder = std::unique_ptr<GError, ErrorDeleter>;
using GCharsHolder = std::unique_ptr<gchar, CharsDeleter>;

std::string error_text(GError* e) { return e != nullptr ? e->message : "unknown error"; }

}  // namespace

Status LinuxFolderRevealer::ask_file_manager(const std::string& uri) const {
  GError* raw = nullptr;
  std::string address;
  if (options_.bus_address) {
    address = *options_.bus_address;
  } else {
    GCharsHolder found(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorHolder error(raw);
    if (!found) return Unavailable("no D-Bus session bus: " + error_text(error.get()));
    address = found.get();
  }
  std::unique_ptr<GDBusConnection, ObjectDeleter> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!connection) {
    GErrorHolder error(raw);
    return Unavailable("cannot connect to the D-Bus session bus: " + error_text(error.get()));
  }
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  GErrorHolder error(raw);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (reply == nullptr) return Unavailable("file manager: " + error_text(error.get()));
  g_variant_unref(reply);
  return Status::Ok();
}

Status LinuxFolderRevealer::reveal(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return os_error(ec);
  GError* raw = nullptr;
  GCharsHolder uri(g_filename_to_uri(canonical.c_str(), nullptr, &raw));
  GErrorHolder uri_error(raw);
  if (!uri) return InvalidArgument(error_text(uri_error.get()));

  Status asked = ask_file_manager(uri.get());
  if (asked.ok()) return asked;

  ProcessOptions options;
  options.argv = {options_.xdg_open, canonical.string()};
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  Result<ChildProcess> started = ChildProcess::spawn(options);
  if (!started.ok()) {
    return Unavailable("cannot reveal " + path_to_text(canonical) + ": " + asked.message() + "; " +
                       started.error());
  }
  // xdg-open may stay until the file manager has started; reap it elsewhere.
  auto child = std::make_shared<ChildProcess>(std::move(started).value());
  reaper_.post([child] { (void)child->wait(); });
  return Status::Ok();
}

}  // namespace kavro::shell
