// store/storage_reveal_linux.cpp
// The only file of the storage module that talks to GIO; every handle is RAII.
#include "store/storage_reveal_linux.h"

#include <gio/gio.h>

#include <memory>

#include "base/child_process.h"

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
using TextPtr = std::unique_ptr<gchar, GFree>;

constexpr int kCallTimeoutMs = 10000;

// True when the file manager accepted the request.
bool show_items(const std::optional<std::string>& bus_address, const fs::path& folder) {
  GError* raw = nullptr;
  TextPtr address(bus_address ? g_strdup(bus_address->c_str())
                              : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!address) return false;
  std::unique_ptr<GDBusConnection, ConnectionClose> connection(
      g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw));
  error.reset(raw);
  if (!connection) return false;
  TextPtr uri(g_filename_to_uri(folder.c_str(), nullptr, &raw));
  error.reset(raw);
  if (!uri) return false;
  const gchar* uris[] = {uri.get(), nullptr};
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  error.reset(raw);
  return reply != nullptr;
}

}  // namespace

Status DesktopFolderRevealer::reveal(const fs::path& folder) {
  if (show_items(options_.bus_address, folder)) return Status::Ok();
  ProcessOptions options;
  options.argv = {options_.opener, folder.string()};
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options));
  auto owned = std::make_shared<ChildProcess>(std::move(child));
  reaper_.post([owned] { (void)owned->wait(); });
  return Status::Ok();
}

}  // namespace kavro::storage
