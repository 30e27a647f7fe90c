// testing/dbus_bus_thread.cpp
#include "testing/dbus_bus_thread.h"

namespace kavro::testing {
namespace {

// Limit for each synchronous call made through call(), in milliseconds (10 s).
constexpr int kTimeoutMs = 10000;

}  // namespace

// Accepts a null error and still returns text, so callers need not check whether GIO set one.
std::string take_gerror(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Order matters. Subscriptions and objects are removed while the connection is still open, and the
// connection is closed. The loop thread is then stopped and joined before the connection, loop and
// context it uses are unreferenced. Node infos are freed last, after the registrations that used
// them are gone. After a failed or missing connect, the vectors are empty and the pointers null,
// so every step is skipped.
BusThread::~BusThread() {
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
  for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
  if (connection_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (connection_) g_object_unref(connection_);
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  for (GDBusNodeInfo* info : infos_) g_dbus_node_info_unref(info);
}

// The connection authenticates as a client and says Hello as on a message bus, so it gets a unique
// name and can own names. Exit-on-close is turned off so that the bus going away does not end the
// test process. The context and loop exist only after this succeeds, and every later method relies
// on them.
Status BusThread::connect(const std::string& address) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) return Unavailable("connect: " + take_gerror(error));
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  return Status::Ok();
}

Status BusThread::export_object(const char* path, const char* xml,
                                const GDBusInterfaceVTable* vtable, gpointer data) {
  GError* error = nullptr;
  // Only the first interface in the XML is exported.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
  if (info == nullptr) return Error("xml: " + take_gerror(error));
  // Kept before registering, so the destructor frees it even if registration fails.
  infos_.push_back(info);
  // GIO dispatches an object's calls on the thread-default context in effect at registration, so
  // pushing the fake's context sends them to the loop thread once run() starts it.
  g_main_context_push_thread_default(context_);
  const guint id = g_dbus_connection_register_object(connection_, path, info->interfaces[0], vtable,
                                                     data, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  if (id == 0) return Error("export: " + take_gerror(error));
  registrations_.push_back(id);
  return Status::Ok();
}

void BusThread::subscribe(const char* interface, GDBusSignalCallback callback, gpointer data) {
  // Signal callbacks likewise land on the fake's context. The match filters only by interface: any
  // sender, path and member.
  g_main_context_push_thread_default(context_);
  subscriptions_.push_back(
      g_dbus_connection_signal_subscribe(connection_, nullptr, interface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr));
  g_main_context_pop_thread_default(context_);
}

void BusThread::run() {
  // The loop thread makes the context its default as well. g_main_loop_quit in the destructor
  // makes g_main_loop_run return, so the thread can be joined.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

// Called after run(), so calls to the name are served as soon as it is owned. In D-Bus, reply 1
// means the connection became the primary owner. Any other reply, such as the name being held
// elsewhere, is an error.
Status BusThread::own(const char* name) {
  Result<GVariant*> answer =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
           g_variant_new("(su)", name, 4u), "(u)");
  if (!answer.ok()) return answer.status();
  guint32 result = 0;
  g_variant_get(*answer, "(u)", &result);
  // The reply belongs to this method and is released once read.
  g_variant_unref(*answer);
  if (result != 1) return Error(std::string("cannot own ") + name);
  return Status::Ok();
}

// Blocks the caller's thread, not the loop thread. NO_AUTO_START makes a call to an unowned name
// fail instead of asking the bus to start a service. When reply_type is given, GIO rejects replies
// of another type. A floating args value is consumed by the call.
Result<GVariant*> BusThread::call(const std::string& name, const std::string& path,
                                  const char* interface, const char* method, GVariant* args,
                                  const char* reply_type) const {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
  if (reply == nullptr) return Error(take_gerror(error));
  return reply;
}

}  // namespace kavro::testing
