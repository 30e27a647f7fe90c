// card/bluez_central.cpp
// GDBus calls and signal subscriptions for BluezCentral and its peripherals:
// every call runs with a time limit and the connection's cancellable, so
// close() ends it at once.
#include "card/bluez_central.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace kavro::card {
namespace {

// D-Bus names of the Bluetooth service and the interfaces read here; every call and signal
// subscription below is addressed to the kBluez service name.
constexpr char kBluez[] = "org.bluez";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kCharacteristic[] = "org.bluez.GattCharacteristic1";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// Time limit for each method call and for the attempt to reach the bus. The text "no answer within
// 25 s" in open_bus repeats this value, so both must change together.
constexpr int kCallTimeoutMs = 25000;
// Bound on the wait for ServicesResolved in wait_services_resolved, whose failure text "within 10
// s" repeats this value.
constexpr auto kResolveTimeout = std::chrono::seconds(10);  // after Connect

// Consumes the GError: frees it and returns its message without the remote error name prefix. A
// null error gives "unknown error". Callers must not touch `error` afterwards.
std::string take_error(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// No system bus, or no Bluetooth service on it: said in words; the bus's
// reason goes to the log.
Status no_bluetooth(const std::string& reason) {
  // The bus's own reason goes only to the log. The status carries just the fixed
  // kBluetoothUnavailable text, so callers can compare it with the constant.
  logging::log_warn("kavro_desk::recording_card", "Bluetooth is not reachable: " + reason);
  return Unavailable(kBluetoothUnavailable);
}

// True only for a remote D-Bus error saying the service name has no owner. Local errors such as a
// cancellation give false. Does not free `error`; the caller still owns it.
bool bluetooth_service_missing(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  // The remote name can be null. The empty string used then matches neither name, so the answer is
  // false.
  const std::string remote = name != nullptr ? name : "";
  g_free(name);
  return remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         remote == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// ASCII lower-casing so that UUID comparisons ignore case, e.g. "ABcd" becomes "abcd". The cast to
// unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Holder of one GVariant reference, dropped when the holder leaves scope. It is non-copyable so
// the reference is released exactly once; a null pointer is allowed and ignored.
struct VariantRef {
  explicit VariantRef(GVariant* v = nullptr) : v(v) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
  GVariant* v;
};

// Copies the contents of an "ay" variant (element size 1) into Bytes. An empty array yields an
// empty Bytes.
Bytes bytes_of(GVariant* ay) {
  gsize n = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(ay, &n, 1));
  return Bytes(data, data + n);
}

// A reference to a GVariant, shared.
using Variant = std::shared_ptr<GVariant>;
// Takes over an existing reference without adding one and releases it when the last shared_ptr
// goes. Each new reference, such as one returned by g_variant_iter_next, must be adopted exactly
// once.
Variant adopt(GVariant* v) { return Variant(v, g_variant_unref); }

// One object's interfaces and their properties, as GetManagedObjects gives them.
using Properties = std::map<std::string, Variant>;
// One object path with, per interface name, its properties keyed by property name.
struct ManagedObject {
  std::string path;
  std::map<std::string, Properties> interfaces;
};

// Gives nullopt when the property is missing or is not of type "s". A wrongly typed value counts
// as absent, not as an error.
std::optional<std::string> string_property(const Properties& properties, const char* name) {
  auto it = properties.find(name);
  if (it == properties.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_STRING)) {
    return std::nullopt;
  }
  return g_variant_get_string(it->second.get(), nullptr);
}

// The members of an a{sv} dictionary.
Properties properties_of(GVariant* dict) {
  Properties out;
  GVariantIter it;
  g_variant_iter_init(&it, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) out[key] = adopt(value);
  return out;
}

// The properties a PropertiesChanged signal reports changed, when they are
// of `interface` (null for another interface).
Variant changed_of(GVariant* params, const char* interface) {
  // PropertiesChanged carries (interface, changed a{sv}, invalidated as); the invalidated list is
  // skipped by passing null.
  const gchar* name = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(params, "(&s@a{sv}@as)", &name, &changed, nullptr);
  // Adopted before the interface check, so the dictionary is also released on the path that
  // returns null.
  Variant held = adopt(changed);
  if (std::string(name) != interface) return nullptr;
  return held;
}

// Handler for a cancellable's "cancelled" signal that passes the cancellation on to `other`.
// open_bus uses it to let close() cancel a single connection attempt.
void cancel_other(GCancellable*, gpointer other) { g_cancellable_cancel(G_CANCELLABLE(other)); }

}  // namespace

// The connection (opened at the first call), its context, the thread that
// serves signals and the cancellable that close() trips.
class BluezConnection {
 public:
  // An empty address means the system bus (see open_bus). The context, loop and signal thread
  // start here, before any connection exists.
  explicit BluezConnection(std::string address)
      : address_(std::move(address)),
        cancel_(g_cancellable_new()),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = start_named_thread("card-bluez", [this] {
      // Making context_ the thread default lets subscriptions made on this thread dispatch their
      // callbacks here.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  // close() joins the signal thread first. After that, subscriptions still held are dropped, and
  // their pending data frees are run by iterating the now unowned context without blocking until
  // nothing is left.
  ~BluezConnection() {
    close();
    std::vector<guint> subscriptions;
    {
      std::lock_guard lock(mu_);
      subscriptions.swap(subscriptions_);
    }
    // connection_ is set here whenever the list is non-empty, because subscribe records an id only
    // after open() has succeeded.
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection_, id);
    // The subscriptions' data is freed on the context, which no thread runs now.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // Released last, after every subscription on it is gone and its pending callbacks have run.
    if (connection_) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(cancel_);
  }

  // Cancels every call in flight and refuses later ones, waits for the
  // subscriptions being made, and ends the signal thread. Not from that thread.
  void close() {
    {
      std::lock_guard lock(mu_);
      // Second and later calls return here; this is why repeated close() calls do nothing.
      if (closed_) return;
      closed_ = true;
    }
    // Wakes threads waiting in open() and in wait_services_resolved, whose wait conditions include
    // closed_.
    cv_.notify_all();
    // Aborts every call_sync in flight and, through cancel_other, any bus connection attempt.
    g_cancellable_cancel(cancel_);
    {
      std::unique_lock lock(mu_);
      // A subscribe blocks until its job runs on the signal thread. Quitting the loop while one is
      // queued would leave that caller blocked forever. Calling this from the signal thread would
      // deadlock here or in the join.
      cv_.wait(lock, [&] { return jobs_ == 0; });
    }
    // Quit from inside the loop: a quit made before the loop runs would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer l) -> gboolean {
          // One-shot source: G_SOURCE_REMOVE keeps it from running again.
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // From here no thread runs context_; the destructor drains it itself.
    thread_.join();
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The reply (owned by the caller) or the error text.
  Result<GVariant*> call(const std::string& path, const char* interface, const char* method,
                         GVariant* args, const char* reply_type = nullptr) {
    // Owned here, so that a call that never goes out does not leak it.
    VariantRef held(args ? g_variant_ref_sink(args) : nullptr);
    // open() can fail (closed, or no bus) before anything is sent. `held` then still releases the
    // sunk args.
    KAVRO_ASSIGN_OR_RETURN(GDBusConnection * connection, open());
    GError* error = nullptr;
    // The bus is asked not to start the service for this call. The reply type, when given, is
    // checked by GDBus. cancel_ lets close() end the wait at once.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kBluez, path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, cancel_, &error);
    // failure() turns a cancellation into kBleInterrupted and a missing service into
    // kBluetoothUnavailable. Other errors keep their text.
    if (reply == nullptr) return failure(error);
    return reply;
  }

  // Like call, but the reply is released and only the status kept.
  Status call_void(const std::string& path, const char* interface, const char* method,
                   GVariant* args) {
    Result<GVariant*> r = call(path, interface, method, args);
    if (!r.ok()) return r.status();
    g_variant_unref(*r);
    return Status::Ok();
  }

  // call_void, or once closed (also while the call waited) the request alone,
  // with no wait for its answer (what ends a scan or a link at exit). Fails
  // with kBleInterrupted then.
  Status call_or_post(const std::string& path, const char* interface, const char* method) {
    // Before close the normal call is made. If it fails only because close() interrupted it
    // (closed() is true afterwards), the request is sent again without waiting. For example, a
    // Disconnect cut off by close() is re-sent and still returns kBleInterrupted.
    if (!closed()) {
      Status done = call_void(path, interface, method, nullptr);
      if (done.ok() || !closed()) return done;
    }
    GDBusConnection* connection = nullptr;
    {
      std::lock_guard lock(mu_);
      // Read under mu_. If the bus was never opened, connection_ is null and nothing is sent.
      connection = connection_;
    }
    if (connection != nullptr) {
      GDBusMessage* message =
          g_dbus_message_new_method_call(kBluez, path.c_str(), interface, method);
      // No reply is expected, so nothing waits; the send result is ignored.
      g_dbus_message_set_flags(
          message, static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                  G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
      (void)g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
      g_object_unref(message);
    }
    // This path always reports kBleInterrupted, whether or not a message went out.
    return Error(kBleInterrupted);
  }

  // Properties.Get answers (v). A value that is not boolean yields false rather than an error.
  Result<bool> bool_property(const std::string& path, const char* interface, const char* name) {
    Result<GVariant*> reply =
        call(path, kProperties, "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (!reply.ok()) return reply.status();
    VariantRef hold(*reply);
    GVariant* value = nullptr;
    // The unpacked value is a new reference, released just below.
    g_variant_get(hold.v, "(v)", &value);
    const bool out =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return out;
  }

  // Every managed object of org.bluez, in path order.
  Result<std::vector<ManagedObject>> managed_objects() {
    Result<GVariant*> reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                   nullptr, "(a{oa{sa{sv}}})");
    if (!reply.ok()) return reply.status();
    VariantRef hold(*reply);
    std::vector<ManagedObject> out;
    // get_child_value and the "@" formats return new references; each is released after use
    // (props, interfaces, objects).
    GVariant* objects = g_variant_get_child_value(hold.v, 0);
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      // The path is borrowed from the reply ("&o"), so it is copied before the reply is released.
      ManagedObject object{path, {}};
      GVariantIter iit;
      g_variant_iter_init(&iit, interfaces);
      const gchar* name = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&iit, "{&s@a{sv}}", &name, &props)) {
        object.interfaces[name] = properties_of(props);
        g_variant_unref(props);
      }
      g_variant_unref(interfaces);
      out.push_back(std::move(object));
    }
    g_variant_unref(objects);
    std::sort(out.begin(), out.end(),
              [](const ManagedObject& a, const ManagedObject& b) { return a.path < b.path; });
    return out;
  }

  // Subscribes on the signal thread, which owns the context the callbacks run
  // in. `data` is freed with `free_data` whatever the outcome.
  Result<guint> subscribe(const char* interface, const char* member, const std::string& path,
                          GDBusSignalCallback callback, gpointer data, GDestroyNotify free_data) {
    // `data` is freed on every path: here directly on failure, otherwise by GDBus when the
    // subscription is dropped.
    Result<GDBusConnection*> connection = open();
    {
      std::lock_guard lock(mu_);
      // jobs_ is raised under the same lock that checks closed_. Either close() sees the job and
      // waits for it, or this call sees closed_ and refuses.
      if (connection.ok() && !closed_)
        ++jobs_;  // close() waits for it
      else if (connection.ok())
        connection = Error(kBleInterrupted);
    }
    if (!connection.ok()) {
      free_data(data);
      return connection.status();
    }
    // Allocated on the heap because the signal thread may run it later; the callback deletes it.
    // The promise carries the subscription id back to this thread.
    struct Job {
      GDBusConnection* connection;
      const char* interface;
      const char* member;
      std::string path;
      GDBusSignalCallback callback;
      gpointer data;
      GDestroyNotify free_data;
      std::promise<guint> done;
    };
    auto* job = new Job{*connection, interface, member, path, callback, data, free_data, {}};
    std::future<guint> done = job->done.get_future();
    // Runs on the signal thread, which owns context_ while its loop runs. The subscription
    // therefore takes context_ as its callback context, and callbacks run on that thread.
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->done.set_value(g_dbus_connection_signal_subscribe(
              j->connection, kBluez, j->interface, j->member,
              j->path.empty() ? nullptr : j->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              j->callback, j->data, j->free_data));
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    // Blocks until the job ran. close() waits for jobs_ to reach zero, so the loop is still
    // running at this point.
    const guint id = done.get();
    {
      std::lock_guard lock(mu_);
      // Recorded so that the destructor can drop it if no one unsubscribes it first.
      subscriptions_.push_back(id);
      --jobs_;
    }
    cv_.notify_all();
    return id;
  }
  // Only ids still in the list are dropped, so a second unsubscribe of the same id does nothing.
  // The callback's data is freed later on the context.
  void unsubscribe(guint id) {
    GDBusConnection* connection = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(subscriptions_.begin(), subscriptions_.end(), id);
      if (it == subscriptions_.end()) return;
      subscriptions_.erase(it);
      connection = connection_;
    }
    g_dbus_connection_signal_unsubscribe(connection, id);
  }

  // Waits until the device's ServicesResolved is true, at most kResolveTimeout;
  // close() ends the wait at once.
  Status wait_services_resolved(const std::string& device) {
    struct Watch {
      BluezConnection* self;
      bool resolved = false;  // guarded by self->mu_
    };
    auto watch = std::make_shared<Watch>(Watch{this});
    // Watched before it is read, so that no change falls in between.
    Result<guint> id = subscribe(
        kProperties, "PropertiesChanged", device,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          // data is the heap shared_ptr<Watch> passed below and deleted by the destroy notify.
          Watch& w = **static_cast<std::shared_ptr<Watch>*>(data);
          Variant changed = changed_of(params, kDevice);
          gboolean resolved = FALSE;
          // Only a change to true counts; a change to false leaves the wait going.
          if (changed && g_variant_lookup(changed.get(), "ServicesResolved", "b", &resolved) &&
              resolved) {
            {
              std::lock_guard lock(w.self->mu_);
              w.resolved = true;
            }
            w.self->cv_.notify_all();
          }
        },
        new std::shared_ptr<Watch>(watch),
        [](gpointer p) { delete static_cast<std::shared_ptr<Watch>*>(p); });
    if (!id.ok()) return id.status();
    // Read after subscribing. A resolution before the subscription shows up here; a later one
    // shows up through the signal. A failed Get just leaves the wait to the signal.
    Result<bool> now = bool_property(device, kDevice, "ServicesResolved");
    bool resolved = false, closed = false;
    {
      std::unique_lock lock(mu_);
      if (now.ok() && *now) watch->resolved = true;
      // The wait ends on resolution, on close(), or after kResolveTimeout. Spurious wakeups
      // re-check the condition.
      cv_.wait_for(lock, kResolveTimeout, [&] { return watch->resolved || closed_; });
      resolved = watch->resolved;
      closed = closed_;
    }
    unsubscribe(*id);
    // Resolution wins over close: if both are set, the answer is Ok.
    if (resolved) return Status::Ok();
    if (closed) return Error(kBleInterrupted);
    return Unavailable("services not resolved within 10 s");
  }

 private:
  // The connection, opened by the first caller; the others wait for it.
  Result<GDBusConnection*> open() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !opening_ || closed_; });
      if (closed_) return Error(kBleInterrupted);
      if (connection_ != nullptr) return connection_;
      opening_ = true;
    }
    // Runs without the lock, so close() can take mu_ and cancel the attempt meanwhile.
    Result<GDBusConnection*> opened = open_bus();
    {
      std::lock_guard lock(mu_);
      opening_ = false;
      if (opened.ok()) connection_ = *opened;
    }
    cv_.notify_all();
    return opened;
  }

  // One attempt to reach the bus, within kCallTimeoutMs (a timer on the signal
  // thread cancels it) and cancelled by close().
  Result<GDBusConnection*> open_bus() {
    GError* error = nullptr;
    std::string address = address_;
    if (address.empty()) {
      gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel_, &error);
      if (system == nullptr) return no_bluetooth("system bus: " + take_error(error));
      address = system;
      g_free(system);
    }
    GCancellable* attempt = g_cancellable_new();
    // If cancel_ is already cancelled, the handler runs at once and the attempt starts out
    // cancelled.
    const gulong link = g_cancellable_connect(cancel_, G_CALLBACK(cancel_other),
                                              g_object_ref(attempt), g_object_unref);
    GSource* timer = g_timeout_source_new(kCallTimeoutMs);
    g_source_set_callback(
        timer,
        [](gpointer a) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(a));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(attempt), g_object_unref);
    // Attached to context_, so the timer fires on the signal thread.
    g_source_attach(timer, context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, attempt, &error);
    // The timer and the link are removed whatever the outcome, so neither can touch `attempt`
    // later.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_cancellable_disconnect(cancel_, link);
    g_object_unref(attempt);
    if (connection != nullptr) {
      // Keeps GDBus from ending the process when the peer closes the connection.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      return connection;
    }
    // Checked first: close() also cancels `attempt`, and that error would look the same as the
    // timer's cancellation.
    if (g_cancellable_is_cancelled(cancel_)) {
      g_error_free(error);
      return Error(kBleInterrupted);
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return Unavailable("system bus: no answer within 25 s");
    }
    return no_bluetooth("system bus: " + take_error(error));
  }

  // Consumes `error`. Only a cancellation maps to kBleInterrupted; other errors, such as a
  // timeout, keep the stack's text.
  Status failure(GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return Error(kBleInterrupted);
    }
    if (bluetooth_service_missing(error)) return no_bluetooth(take_error(error));
    return Error(take_error(error));
  }

  const std::string address_;
  GCancellable* const cancel_;  // tripped by close()
  GMainContext* const context_;
  GMainLoop* const loop_;
  std::thread thread_;
  std::mutex mu_;  // guards connection_, opening_, closed_, jobs_, subscriptions_, Watch::resolved
  std::condition_variable cv_;             // with mu_: any of them changed
  GDBusConnection* connection_ = nullptr;  // set once, freed with this
  bool opening_ = false;
  bool closed_ = false;
  int jobs_ = 0;  // subscriptions being made on the signal thread
  // Ids subscribed and not yet unsubscribed; the destructor drops whatever remains.
  std::vector<guint> subscriptions_;
};

namespace {

// A device object path on the shared connection. Holding bus_ keeps the connection alive as long
// as the peripheral. Its signal subscriptions last until it is destroyed.
class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<BluezConnection> bus, std::string path, std::string address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}
  ~BluezPeripheral() override {
    for (guint id : subscriptions_) bus_->unsubscribe(id);
  }

  std::string id() const override { return address_; }

  // GetAll of the device interface. Name, RSSI (int16) and ManufacturerData (a{qv}) are each
  // optional. A missing or wrongly typed property is left unset rather than failing the call.
  Result<AdvertisedProperties> properties() override {
    Result<GVariant*> reply =
        bus_->call(path_, kProperties, "GetAll", g_variant_new("(s)", kDevice), "(a{sv})");
    if (!reply.ok()) return reply.status();
    VariantRef hold(*reply);
    GVariant* dict = g_variant_get_child_value(hold.v, 0);
    const Properties device = properties_of(dict);
    g_variant_unref(dict);
    AdvertisedProperties out;
    out.local_name = string_property(device, "Name");
    if (auto rssi = device.find("RSSI");
        rssi != device.end() && g_variant_is_of_type(rssi->second.get(), G_VARIANT_TYPE_INT16)) {
      out.rssi = g_variant_get_int16(rssi->second.get());
    }
    if (auto data = device.find("ManufacturerData");
        data != device.end() && g_variant_is_of_type(data->second.get(), G_VARIANT_TYPE("a{qv}"))) {
      GVariantIter it;
      g_variant_iter_init(&it, data->second.get());
      guint16 company = 0;
      GVariant* entry = nullptr;
      // Each entry is a new reference. Only byte-array entries are kept, keyed by their 16-bit
      // company id.
      while (g_variant_iter_next(&it, "{qv}", &company, &entry)) {
        if (g_variant_is_of_type(entry, G_VARIANT_TYPE_BYTESTRING)) {
          out.manufacturer_data[company] = bytes_of(entry);
        }
        g_variant_unref(entry);
      }
    }
    return out;
  }

  // Waits for ServicesResolved after Connect, so that the GATT lookups that follow see the service
  // and characteristic objects.
  Status connect() override {
    KAVRO_RETURN_IF_ERROR(bus_->call_void(path_, kDevice, "Connect", nullptr));
    return bus_->wait_services_resolved(path_);
  }

  Result<std::vector<std::string>> services() override { return uuids_of(kService); }

  Result<std::vector<std::string>> characteristics() override { return uuids_of(kCharacteristic); }

  // StartNotify makes the value arrive as Value changes in PropertiesChanged, which
  // set_notification_handler watches.
  Status subscribe(const std::string& uuid) override {
    Result<std::string> path = characteristic_path(uuid);
    if (!path.ok()) return path.status();
    return bus_->call_void(*path, kCharacteristic, "StartNotify", nullptr);
  }

  // Three watches are set up: the characteristic's value changes, the device's Connected turning
  // false, and removal of the device object. A failing step returns at once; watches already made
  // stay in subscriptions_.
  Status set_notification_handler(const std::string& uuid, NotificationHandler handler) override {
    Result<std::string> path = characteristic_path(uuid);
    if (!path.ok()) return path.status();
    // Each subscription gets its own copy of the handler.
    auto watch = [&](const char* interface, const char* member, const std::string& object,
                     GDBusSignalCallback callback) -> Status {
      // `handler` is copied into a new Handler for each watch. device_path is the device path, not
      // the characteristic path.
      KAVRO_ASSIGN_OR_RETURN(
          guint id,
          bus_->subscribe(interface, member, object, callback, new Handler{handler, path_, false},
                          [](gpointer p) { delete static_cast<Handler*>(p); }));
      subscriptions_.push_back(id);
      return Status::Ok();
    };
    // Value changes of the characteristic.
    KAVRO_RETURN_IF_ERROR(watch(kProperties, "PropertiesChanged", *path,
                                [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer data) {
                                  auto* h = static_cast<Handler*>(data);
                                  Variant changed = changed_of(params, kCharacteristic);
                                  if (!changed) return;
                                  // Gives null when there is no Value or it is not "ay"; otherwise
                                  // a new reference, released below.
                                  if (GVariant* value = g_variant_lookup_value(
                                          changed.get(), "Value", G_VARIANT_TYPE_BYTESTRING)) {
                                    if (!h->ended) h->handler(bytes_of(value));
                                    g_variant_unref(value);
                                  }
                                }));
    // The end: Connected turns false, or the device object goes.
    KAVRO_RETURN_IF_ERROR(
        watch(kProperties, "PropertiesChanged", path_,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
                auto* h = static_cast<Handler*>(data);
                Variant changed = changed_of(params, kDevice);
                // Defaults to TRUE, so a change without a Connected key does not end anything.
                gboolean connected = TRUE;
                if (changed && g_variant_lookup(changed.get(), "Connected", "b", &connected) &&
                    !connected && !h->ended) {
                  // `ended` lets this watcher report the end only once, even if Connected=false is
                  // reported again.
                  h->ended = true;
                  h->handler(std::nullopt);
                }
              }));
    // Filtered to the object "/" where GetManagedObjects is also called. The exact comparison with
    // device_path means removal of a child object, such as a characteristic, does not count.
    KAVRO_RETURN_IF_ERROR(watch("org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "/",
                                [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer data) {
                                  auto* h = static_cast<Handler*>(data);
                                  const gchar* object = nullptr;
                                  g_variant_get(params, "(&o@as)", &object, nullptr);
                                  if (h->device_path == object && !h->ended) {
                                    h->ended = true;
                                    h->handler(std::nullopt);
                                  }
                                }));
    return Status::Ok();
  }

  Status write_without_response(const std::string& uuid, const Bytes& frame) override {
    Result<std::string> path = characteristic_path(uuid);
    if (!path.ok()) return path.status();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The "command" type requests a write without response.
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("command"));
    // The frame's bytes are copied into the variant. The floating args are sunk and owned by
    // call().
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, frame.data(), frame.size(), 1);
    return bus_->call_void(*path, kCharacteristic, "WriteValue",
                           g_variant_new("(@aya{sv})", value, &options));
  }

  Result<bool> is_connected() override { return bus_->bool_property(path_, kDevice, "Connected"); }

  Status disconnect() override { return bus_->call_or_post(path_, kDevice, "Disconnect"); }

 private:
  // State of one watch: the handler copy, the device path it compares against, and whether the end
  // was reported.
  struct Handler {
    NotificationHandler handler;
    std::string device_path;
    bool ended;
  };

  // Path and UUID (lower case) of each object with `interface` under the device.
  Result<std::vector<std::pair<std::string, std::string>>> gatt_objects(const char* interface) {
    KAVRO_ASSIGN_OR_RETURN(std::vector<ManagedObject> objects, bus_->managed_objects());
    std::vector<std::pair<std::string, std::string>> out;
    for (const ManagedObject& o : objects) {
      if (o.path.rfind(path_ + "/", 0) != 0) continue;
      auto it = o.interfaces.find(interface);
      if (it == o.interfaces.end()) continue;
      if (std::optional<std::string> uuid = string_property(it->second, "UUID")) {
        out.emplace_back(o.path, lower(*uuid));
      }
    }
    return out;
  }

  // UUIDs in path order. Duplicates, such as two services with one UUID, are kept.
  Result<std::vector<std::string>> uuids_of(const char* interface) {
    KAVRO_ASSIGN_OR_RETURN(auto objects, gatt_objects(interface));
    std::vector<std::string> out;
    for (auto& [path, uuid] : objects) out.push_back(std::move(uuid));
    return out;
  }

  // Case-insensitive. When two characteristics share a UUID, the first in path order wins.
  Result<std::string> characteristic_path(const std::string& uuid) {
    KAVRO_ASSIGN_OR_RETURN(auto objects, gatt_objects(kCharacteristic));
    for (const auto& [path, found] : objects) {
      if (found == lower(uuid)) return path;
    }
    return NotFound("characteristic " + uuid + " not found");
  }

  std::shared_ptr<BluezConnection> bus_;
  const std::string path_;
  const std::string address_;
  std::vector<guint> subscriptions_;
};

// Each device the adapter knows: its object path, its address, and whether it
// is in range (it has a signal strength).
struct KnownDevice {
  std::string path;
  std::string address;
  bool in_range = false;
};
// Same path-prefix rule as gatt_objects, applied to the adapter path. Devices without an Address
// string are skipped.
Result<std::vector<KnownDevice>> known_devices(BluezConnection& bus, const std::string& adapter) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<ManagedObject> objects, bus.managed_objects());
  std::vector<KnownDevice> out;
  for (const ManagedObject& o : objects) {
    if (o.path.rfind(adapter + "/", 0) != 0) continue;
    auto it = o.interfaces.find(kDevice);
    if (it == o.interfaces.end()) continue;
    std::optional<std::string> address = string_property(it->second, "Address");
    if (!address) continue;
    out.push_back({o.path, *address, it->second.contains("RSSI")});
  }
  return out;
}

}  // namespace

// bus_ is shared with every peripheral made from this central, so the connection lives until the
// central and all its peripherals are gone.
BluezCentral::BluezCentral(const std::string& address)
    : bus_(std::make_shared<BluezConnection>(address)) {}

BluezCentral::~BluezCentral() = default;

void BluezCentral::close() { bus_->close(); }

// Object paths that carry the adapter interface, in managed_objects' path order.
Result<std::vector<std::string>> BluezCentral::adapters() {
  KAVRO_ASSIGN_OR_RETURN(std::vector<ManagedObject> objects, bus_->managed_objects());
  std::vector<std::string> out;
  for (const ManagedObject& o : objects) {
    if (o.interfaces.count(kAdapter)) out.push_back(o.path);
  }
  return out;
}

// The LE-only filter with DuplicateData is set first, so repeated advertisements keep being
// reported. If setting it fails, discovery is not started.
Status BluezCentral::start_scan(const std::string& adapter) {
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
  KAVRO_RETURN_IF_ERROR(
      bus_->call_void(adapter, kAdapter, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter)));
  return bus_->call_void(adapter, kAdapter, "StartDiscovery", nullptr);
}

Status BluezCentral::stop_scan(const std::string& adapter) {
  return bus_->call_or_post(adapter, kAdapter, "StopDiscovery");
}

// Only devices that have an RSSI are returned. Each call makes new peripheral objects, each with
// its own subscriptions.
Result<std::vector<std::shared_ptr<BlePeripheral>>> BluezCentral::peripherals(
    const std::string& adapter) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<KnownDevice> devices, known_devices(*bus_, adapter));
  std::vector<std::shared_ptr<BlePeripheral>> out;
  for (const KnownDevice& d : devices) {
    if (d.in_range) out.push_back(std::make_shared<BluezPeripheral>(bus_, d.path, d.address));
  }
  return out;
}

// Matches the address exactly, so the comparison is case-sensitive. Unlike peripherals(), the
// device need not be in range.
Result<std::shared_ptr<BlePeripheral>> BluezCentral::peripheral(const std::string& adapter,
                                                                const std::string& id) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<KnownDevice> devices, known_devices(*bus_, adapter));
  for (const KnownDevice& d : devices) {
    if (d.address == id)
      return std::shared_ptr<BlePeripheral>(std::make_shared<BluezPeripheral>(bus_, d.path, id));
  }
  return NotFound("device " + id + " not found");
}

}  // namespace kavro::card
