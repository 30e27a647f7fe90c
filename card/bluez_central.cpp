// card/bluez_central.cpp
// GDBus calls and signal subscriptions for BluezCentral and its peripherals.
#include "card/bluez_central.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kavro::card {
namespace {

constexpr char kBluez[] = "org.bluez";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kCharacteristic[] = "org.bluez.GattCharacteristic1";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 25000;
constexpr auto kResolveTimeout = std::chrono::seconds(10);

std::string take_error(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct VariantRef {
  explicit VariantRef(GVariant* v = nullptr) : v(v) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
  GVariant* v;
};

Bytes bytes_of(GVariant* ay) {
  gsize n = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(ay, &n, 1));
  return Bytes(data, data + n);
}

// One object's interfaces and their properties, as GetManagedObjects gives them.
using Properties = std::map<std::string, GVariant*>;  // borrowed from the reply
struct ManagedObject {
  std::string path;
  std::map<std::string, Properties> interfaces;
};

}  // namespace

// The connection, its context and the thread that serves signals.
class BluezConnection {
 public:
  ~BluezConnection() {
    {
      std::lock_guard lock(mu_);
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    }
    // Quit from inside the loop: a quit made before the loop runs would be lost.
    if (loop_) {
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (connection_) g_object_unref(connection_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }

  Status open(const std::string& address) {
    GError* error = nullptr;
    if (address.empty()) {
      connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    } else {
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (connection_ == nullptr) return Unavailable("system bus: " + take_error(error));
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return Status::Ok();
  }

  // The reply (owned by the caller) or the error text.
  Result<GVariant*> call(const std::string& path, const char* interface, const char* method,
                         GVariant* args, const char* reply_type = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kBluez, path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return Error(take_error(error));
    return reply;
  }

  Status call_void(const std::string& path, const char* interface, const char* method,
                   GVariant* args) {
    Result<GVariant*> r = call(path, interface, method, args);
    if (!r.ok()) return r.status();
    g_variant_unref(*r);
    return Status::Ok();
  }

  // Every managed object of org.bluez, in path order. `hold` keeps the reply alive.
  Result<std::vector<ManagedObject>> managed_objects(VariantRef& hold) {
    Result<GVariant*> reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                   nullptr, "(a{oa{sa{sv}}})");
    if (!reply.ok()) return reply.status();
    hold.v = *reply;
    std::vector<ManagedObject> out;
    GVariant* objects = g_variant_get_child_value(hold.v, 0);
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      ManagedObject object{path, {}};
      GVariantIter iit;
      g_variant_iter_init(&iit, interfaces);
      const gchar* name = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&iit, "{&s@a{sv}}", &name, &props)) {
        Properties& p = object.interfaces[name];
        GVariantIter pit;
        g_variant_iter_init(&pit, props);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&pit, "{&sv}", &key, &value)) {
          p[key] = value;
          held_.push_back(value);
        }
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
  void release_held() {
    for (GVariant* v : held_) g_variant_unref(v);
    held_.clear();
  }

  // Subscribes on the signal thread, which owns the context the callbacks run in.
  guint subscribe(const char* interface, const char* member, const std::string& path,
                  GDBusSignalCallback callback, gpointer data, GDestroyNotify free_data) {
    struct Job {
      BluezConnection* self;
      const char* interface;
      const char* member;
      std::string path;
      GDBusSignalCallback callback;
      gpointer data;
      GDestroyNotify free_data;
      std::promise<guint> done;
    };
    auto* job = new Job{this, interface, member, path, callback, data, free_data, {}};
    std::future<guint> done = job->done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->done.set_value(g_dbus_connection_signal_subscribe(
              j->self->connection_, kBluez, j->interface, j->member,
              j->path.empty() ? nullptr : j->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              j->callback, j->data, j->free_data));
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    const guint id = done.get();
    std::lock_guard lock(mu_);
    subscriptions_.push_back(id);
    return id;
  }
  void unsubscribe(guint id) {
    std::lock_guard lock(mu_);
    auto it = std::find(subscriptions_.begin(), subscriptions_.end(), id);
    if (it == subscriptions_.end()) return;
    subscriptions_.erase(it);
    g_dbus_connection_signal_unsubscribe(connection_, id);
  }

 private:
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;  // guards subscriptions_
  std::vector<guint> subscriptions_;
  std::vector<GVariant*> held_;  // values borrowed by the last managed_objects()
};

namespace {

class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<BluezConnection> bus, std::string path, std::string address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}
  ~BluezPeripheral() override {
    for (guint id : subscriptions_) bus_->unsubscribe(id);
  }

  std::string id() const override { return address_; }

  Result<AdvertisedProperties> properties() override {
    Result<GVariant*> reply =
        bus_->call(path_, kProperties, "GetAll", g_variant_new("(s)", kDevice), "(a{sv})");
    if (!reply.ok()) return reply.status();
    VariantRef hold(*reply);
    AdvertisedProperties out;
    GVariant* dict = g_variant_get_child_value(hold.v, 0);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      const std::string k = key;
      if (k == "Name" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        out.local_name = g_variant_get_string(value, nullptr);
      } else if (k == "RSSI" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT16)) {
        out.rssi = g_variant_get_int16(value);
      } else if (k == "ManufacturerData" && g_variant_is_of_type(value, G_VARIANT_TYPE("a{qv}"))) {
        GVariantIter mit;
        g_variant_iter_init(&mit, value);
        guint16 company = 0;
        GVariant* data = nullptr;
        while (g_variant_iter_next(&mit, "{qv}", &company, &data)) {
          if (g_variant_is_of_type(data, G_VARIANT_TYPE_BYTESTRING)) {
            out.manufacturer_data[company] = bytes_of(data);
          }
          g_variant_unref(data);
        }
      }
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    return out;
  }

  Status connect() override {
    if (Status s = bus_->call_void(path_, kDevice, "Connect", nullptr); !s.ok()) return s;
    const auto deadline = std::chrono::steady_clock::now() + kResolveTimeout;
    for (;;) {
      Result<bool> resolved = bool_property("ServicesResolved");
      if (resolved.ok() && *resolved) return Status::Ok();
      if (std::chrono::steady_clock::now() >= deadline) {
        return Unavailable("services not resolved within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Result<std::vector<std::string>> services() override { return uuids_of(kService); }

  Result<std::vector<std::string>> characteristics() override { return uuids_of(kCharacteristic); }

  Status subscribe(const std::string& uuid) override {
    Result<std::string> path = characteristic_path(uuid);
    if (!path.ok()) return path.status();
    return bus_->call_void(*path, kCharacteristic, "StartNotify", nullptr);
  }

  Status set_notification_handler(const std::string& uuid, NotificationHandler handler) override {
    Result<std::string> path = characteristic_path(uuid);
    if (!path.ok()) return path.status();
    auto* state = new Handler{std::move(handler), path_, false};
    auto free_state = [](gpointer p) { delete static_cast<Handler*>(p); };
    // Value changes of the characteristic.
    subscriptions_.push_back(bus_->subscribe(
        kProperties, "PropertiesChanged", *path,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* h = static_cast<Handler*>(data);
          const gchar* interface = nullptr;
          GVariant* changed = nullptr;
          g_variant_get(params, "(&s@a{sv}@as)", &interface, &changed, nullptr);
          if (std::string(interface) == kCharacteristic) {
            if (GVariant* value =
                    g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
              if (!h->ended) h->handler(bytes_of(value));
              g_variant_unref(value);
            }
          }
          g_variant_unref(changed);
        },
        state, free_state));
    // The end: Connected turns false, or the device object goes.
    auto* end_state = new Handler{state->handler, path_, false};
    subscriptions_.push_back(bus_->subscribe(
        kProperties, "PropertiesChanged", path_,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* h = static_cast<Handler*>(data);
          const gchar* interface = nullptr;
          GVariant* changed = nullptr;
          g_variant_get(params, "(&s@a{sv}@as)", &interface, &changed, nullptr);
          gboolean connected = TRUE;
          if (std::string(interface) == kDevice &&
              g_variant_lookup(changed, "Connected", "b", &connected) && !connected && !h->ended) {
            h->ended = true;
            h->handler(std::nullopt);
          }
          g_variant_unref(changed);
        },
        end_state, free_state));
    auto* gone_state = new Handler{state->handler, path_, false};
    subscriptions_.push_back(bus_->subscribe(
        "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "/",
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* h = static_cast<Handler*>(data);
          const gchar* object = nullptr;
          g_variant_get(params, "(&o@as)", &object, nullptr);
          if (h->device_path == object && !h->ended) {
            h->ended = true;
            h->handler(std::nullopt);
          }
        },
        gone_state, free_state));
    return Status::Ok();
  }

  Status write_without_response(const std::string& uuid, const Bytes& frame) override {
    Result<std::string> path = characteristic_path(uuid);
    if (!path.ok()) return path.status();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("command"));
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, frame.data(), frame.size(), 1);
    return bus_->call_void(*path, kCharacteristic, "WriteValue",
                           g_variant_new("(@aya{sv})", value, &options));
  }

  Result<bool> is_connected() override { return bool_property("Connected"); }

  Status disconnect() override { return bus_->call_void(path_, kDevice, "Disconnect", nullptr); }

 private:
  struct Handler {
    NotificationHandler handler;
    std::string device_path;
    bool ended;
  };

  Result<bool> bool_property(const char* name) {
    Result<GVariant*> reply =
        bus_->call(path_, kProperties, "Get", g_variant_new("(ss)", kDevice, name), "(v)");
    if (!reply.ok()) return reply.status();
    VariantRef hold(*reply);
    GVariant* value = nullptr;
    g_variant_get(hold.v, "(v)", &value);
    const bool out =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return out;
  }

  // UUIDs (lower case) of the objects with `interface` under the device.
  Result<std::vector<std::string>> uuids_of(const char* interface) {
    VariantRef hold;
    Result<std::vector<ManagedObject>> objects = bus_->managed_objects(hold);
    if (!objects.ok()) return objects.status();
    std::vector<std::string> out;
    for (const ManagedObject& o : *objects) {
      if (o.path.rfind(path_ + "/", 0) != 0) continue;
      auto it = o.interfaces.find(interface);
      if (it == o.interfaces.end()) continue;
      auto uuid = it->second.find("UUID");
      if (uuid != it->second.end() && g_variant_is_of_type(uuid->second, G_VARIANT_TYPE_STRING)) {
        out.push_back(lower(g_variant_get_string(uuid->second, nullptr)));
      }
    }
    bus_->release_held();
    return out;
  }

  Result<std::string> characteristic_path(const std::string& uuid) {
    VariantRef hold;
    Result<std::vector<ManagedObject>> objects = bus_->managed_objects(hold);
    if (!objects.ok()) return objects.status();
    std::optional<std::string> found;
    for (const ManagedObject& o : *objects) {
      if (o.path.rfind(path_ + "/", 0) != 0) continue;
      auto it = o.interfaces.find(kCharacteristic);
      if (it == o.interfaces.end()) continue;
      auto u = it->second.find("UUID");
      if (u != it->second.end() && g_variant_is_of_type(u->second, G_VARIANT_TYPE_STRING) &&
          lower(g_variant_get_string(u->second, nullptr)) == lower(uuid)) {
        found = o.path;
        break;
      }
    }
    bus_->release_held();
    if (!found) return NotFound("characteristic " + uuid + " not found");
    return *found;
  }

  std::shared_ptr<BluezConnection> bus_;
  const std::string path_;
  const std::string address_;
  std::vector<guint> subscriptions_;
};

}  // namespace

Result<std::unique_ptr<BluezCentral>> BluezCentral::connect(const std::string& address) {
  auto bus = std::make_shared<BluezConnection>();
  if (Status s = bus->open(address); !s.ok()) return s;
  return std::unique_ptr<BluezCentral>(new BluezCentral(std::move(bus)));
}

BluezCentral::~BluezCentral() = default;

Result<std::vector<std::string>> BluezCentral::adapters() {
  VariantRef hold;
  Result<std::vector<ManagedObject>> objects = bus_->managed_objects(hold);
  if (!objects.ok()) return objects.status();
  std::vector<std::string> out;
  for (const ManagedObject& o : *objects) {
    if (o.interfaces.count(kAdapter)) out.push_back(o.path);
  }
  bus_->release_held();
  return out;
}

Status BluezCentral::start_scan(const std::string& adapter) {
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
  if (Status s = bus_->call_void(adapter, kAdapter, "SetDiscoveryFilter",
                                 g_variant_new("(a{sv})", &filter));
      !s.ok()) {
    return s;
  }
  return bus_->call_void(adapter, kAdapter, "StartDiscovery", nullptr);
}

Status BluezCentral::stop_scan(const std::string& adapter) {
  return bus_->call_void(adapter, kAdapter, "StopDiscovery", nullptr);
}

Result<std::vector<std::shared_ptr<BlePeripheral>>> BluezCentral::peripherals(
    const std::string& adapter) {
  VariantRef hold;
  Result<std::vector<ManagedObject>> objects = bus_->managed_objects(hold);
  if (!objects.ok()) return objects.status();
  std::vector<std::shared_ptr<BlePeripheral>> out;
  for (const ManagedObject& o : *objects) {
    if (o.path.rfind(adapter + "/", 0) != 0) continue;
    auto it = o.interfaces.find(kDevice);
    if (it == o.interfaces.end() || !it->second.count("RSSI")) continue;  // out of range
    auto address = it->second.find("Address");
    if (address == it->second.end()) continue;
    out.push_back(std::make_shared<BluezPeripheral>(
        bus_, o.path, g_variant_get_string(address->second, nullptr)));
  }
  bus_->release_held();
  return out;
}

Result<std::shared_ptr<BlePeripheral>> BluezCentral::peripheral(const std::string& adapter,
                                                                const std::string& id) {
  VariantRef hold;
  Result<std::vector<ManagedObject>> objects = bus_->managed_objects(hold);
  if (!objects.ok()) return objects.status();
  std::shared_ptr<BlePeripheral> found;
  for (const ManagedObject& o : *objects) {
    if (o.path.rfind(adapter + "/", 0) != 0) continue;
    auto it = o.interfaces.find(kDevice);
    if (it == o.interfaces.end()) continue;
    auto address = it->second.find("Address");
    if (address != it->second.end() && g_variant_get_string(address->second, nullptr) == id) {
      found = std::make_shared<BluezPeripheral>(bus_, o.path, id);
      break;
    }
  }
  bus_->release_held();
  if (!found) return NotFound("device " + id + " not found");
  return found;
}

}  // namespace kavro::card
