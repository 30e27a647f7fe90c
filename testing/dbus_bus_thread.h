// testing/dbus_bus_thread.h
// The connection a D-Bus fake serves on: a connection of its own to a private
// bus, whose exported objects and signal subscriptions are handled by the
// fake's own thread (a GLib main loop on a context of its own). Synchronous
// calls run on the caller's thread. Test code only.
//
//   BusThread bus;
//   KAVRO_RETURN_IF_ERROR(bus.connect(address));
//   KAVRO_RETURN_IF_ERROR(bus.export_object("/org/x", xml, &vtable, data));
//   bus.run();
//   KAVRO_RETURN_IF_ERROR(bus.own("org.x"));
// Set up (connect, export, subscribe, run, own) from one thread; the
// destructor stops the thread before it frees anything.
#pragma once

#include <gio/gio.h>

#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace kavro::testing {

// The error's message (or "unknown error"); frees the error.
std::string take_gerror(GError* error);

class BusThread {
 public:
  BusThread() = default;
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  Status connect(const std::string& address);
  // Registration and subscriptions attach to the thread's context.
  Status export_object(const char* path, const char* xml, const GDBusInterfaceVTable* vtable,
                       gpointer data);
  void subscribe(const char* interface, GDBusSignalCallback callback, gpointer data);
  void run();
  Status own(const char* name);
  // The reply (owned by the caller), or the bus's error text.
  Result<GVariant*> call(const std::string& name, const std::string& path, const char* interface,
                         const char* method, GVariant* args, const char* reply_type) const;

 private:
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::vector<GDBusNodeInfo*> infos_;
  std::vector<guint> registrations_;
  std::vector<guint> subscriptions_;
};

}  // namespace kavro::testing
