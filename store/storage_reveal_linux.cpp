// store/storage_reveal_linux.cpp
// The only file of the storage module that talks to GIO; every handle is RAII.
#include "store/storage_reveal_linux.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"

namespace kavro::storage {
namespace fs = std::filesystem;
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
// Closes the private connection before dropping it.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

constexpr char kLogTarget[] = "kavro_desk::storage";
using TextPtr = std::unique_ptr<gchar, GFree>;

std::string error_text(const ErrorPtr& e) { return e != nullptr ? e->message : "unknown error"; }

}  // namespace

Status DesktopFolderRevealer::ask_file_manager(const std::string& uri) const {
  GError* raw = nullptr;
  std::string address;
  if (options_.bus_address) {
    address = *options_.bus_address;
  } else {
    TextPtr found(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!found) return Unavailable("no D-Bus session bus: " + error_text(error));
    address = found.get();
  }
  std::unique_ptr<GDBusConnection, ConnectionClose> connection(
      g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw));
  if (!connection) {
    ErrorPtr error(raw);
    return Unavailable("cannot connect to the D-Bus session bus: " + error_text(error));
  }
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  const gchar* uris[] = {uri.c_str(), nullptr};
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options_.file_manager_answer_time.count()), nullptr,
      &raw));
  ErrorPtr error(raw);
  if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return Status(StatusCode::kDeadlineExceeded,
                  "the file manager did not answer within " +
                      std::to_string(options_.file_manager_answer_time.count()) + " ms");
  }
  if (!reply) return Unavailable("file manager: " + error_text(error));
  return Status::Ok();
}

Status DesktopFolderRevealer::reveal(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return os_error(ec);
  GError* raw = nullptr;
  TextPtr uri(g_filename_to_uri(canonical.c_str(), nullptr, &raw));
  ErrorPtr uri_error(raw);
  if (!uri) return InvalidArgument(error_text(uri_error));

  Status asked = ask_file_manager(uri.get());
  if (asked.ok()) return asked;
  const std::string cannot = "cannot reveal " + path_to_text(canonical) + ": ";
  // A file manager that is there but silent may still show the folder later:
  // that is no success, and a second way would open a second window.
  if (asked.code() == StatusCode::kDeadlineExceeded) {
    return Status(StatusCode::kDeadlineExceeded, cannot + asked.message());
  }
  // The default handler for folders (inode/directory), started by GIO: it
  // fails here when there is none or it cannot be executed.
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
    ErrorPtr error(raw);
    // The user is told in words, and the caller logs that; the bus's and
    // GIO's own reasons are for a debug log.
    logging::log_debug(kLogTarget, cannot + asked.message() + "; " + error_text(error));
    return Unavailable("No file manager is available to show " + path_to_text(canonical));
  }
  return Status::Ok();
}

}  // namespace kavro::storage
