// store/storage_reveal_linux.cpp
// The only file of the storage module that talks to GIO; every handle is RAII.
#include "store/storage_reveal_linux.h"

#include <gio/gio.h>

#include <memory>
#include <system_error>

#include "base/dbus_private_connection.h"
#include "base/desktop_entry_launch.h"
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
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

constexpr char kLogTarget[] = "kavro_desk::storage";
using TextPtr = std::unique_ptr<gchar, GFree>;

std::string error_text(const ErrorPtr& e) { return e != nullptr ? e->message : "unknown error"; }

}  // namespace

DesktopFolderRevealer::Asked DesktopFolderRevealer::ask_file_manager(const std::string& uri) const {
  std::string address;
  if (options_.bus_address) {
    address = *options_.bus_address;
  } else {
    GError* raw = nullptr;
    TextPtr found(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!found) return {Asked::kAway, "no D-Bus session bus: " + error_text(error)};
    address = found.get();
  }
  // The bus and the file manager share one limit, and a quit (the runner's
  // stop) ends the wait. GDBus's own connection (made with no limit and no
  // way to cancel it) held a reveal on a session bus that takes connections
  // and never answers for good, and the quit, which joins the thread that
  // waited, with it.
  const DBusWait wait = DBusWait::within(options_.file_manager_answer_time);
  const std::string limit = std::to_string(options_.file_manager_answer_time.count()) + " ms";
  // What did not answer is said in words: the bus's own messages named it
  // by its address and GUID, which a quit's log line carried.
  Result<DBusPrivateConnection> bus = DBusPrivateConnection::connect(address, wait);
  if (!bus.ok()) {
    switch (bus.status().code()) {
      case StatusCode::kCancelled:
        return {Asked::kStopped, "the session bus had not answered"};
      case StatusCode::kDeadlineExceeded:
        // Nothing was sent on it, so the folder handler cannot open a
        // second window.
        return {Asked::kAway, "the session bus did not answer within " + limit};
      default:
        return {Asked::kAway, "cannot connect to the D-Bus session bus: " + bus.error()};
    }
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  Result<DBusReply> reply = bus->call({.destination = "org.freedesktop.FileManager1",
                                       .path = "/org/freedesktop/FileManager1",
                                       .interface = "org.freedesktop.FileManager1",
                                       .method = "ShowItems",
                                       .args = g_variant_new("(^ass)", uris, "")},
                                      wait);
  if (reply.ok()) return {Asked::kShown, ""};
  switch (reply.status().code()) {
    case StatusCode::kDeadlineExceeded:
      return {Asked::kManagerSilent, "the file manager did not answer within " + limit};
    case StatusCode::kCancelled:
      return {Asked::kStopped, "the file manager had not answered, and may still show it"};
    default:
      return {Asked::kAway, "file manager: " + reply.error()};
  }
}

Status DesktopFolderRevealer::reveal(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return os_error(ec);
  GError* raw = nullptr;
  TextPtr uri(g_filename_to_uri(canonical.c_str(), nullptr, &raw));
  ErrorPtr uri_error(raw);
  if (!uri) return InvalidArgument(error_text(uri_error));

  const Asked asked = ask_file_manager(uri.get());
  const std::string cannot = "cannot reveal " + path_to_text(canonical) + ": ";
  const std::string none = "No file manager is available to show " + path_to_text(canonical);
  switch (asked.how) {
    case Asked::kShown:
      return Status::Ok();
    case Asked::kManagerSilent:
      // A file manager that is there but silent may still show the folder
      // later: that is no success, and a second way would open a second
      // window.
      return Status(StatusCode::kDeadlineExceeded, cannot + asked.why);
    case Asked::kStopped:
      return Cancelled("showing " + path_to_text(canonical) +
                       " was cut short by the quit: " + asked.why);
    case Asked::kAway:
      break;
  }
  // The default handler for folders, started from its desktop entry. Not
  // through GIO's own launch (g_app_info_launch_default_for_uri): that takes
  // GLib's shared connection to the session bus first, with no limit and no
  // way to cancel it, which waits for good on a bus that takes connections
  // and never answers, and a quit joins the thread that waits.
  const Status opened = start_default_handler("inode/directory", canonical.string());
  if (!opened.ok()) {
    // The user is told in words, and the caller logs that; the bus's and
    // GIO's own reasons are for a debug log.
    logging::log_debug(kLogTarget, cannot + asked.why + "; " + opened.message());
    return Unavailable(none);
  }
  return Status::Ok();
}

}  // namespace kavro::storage
