// testing/fake_bluez.cpp
#include "testing/fake_bluez.h"

#include <gio/gio.h>

#include <future>
#include <map>
#include <thread>

namespace kavro::testing {
namespace {

// The only adapter; every device object is placed below this path.
constexpr char kAdapterPath[] = "/org/bluez/hci0";

// Introspection data for each interface served; iface() looks interfaces up here by name, and
// every object is registered against these descriptions.
constexpr char kXml[] = R"(<node>
<interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
</interface>
<interface name="org.bluez.Adapter1">
  <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
  <method name="StartDiscovery"/>
  <method name="StopDiscovery"/>
  <property name="Address" type="s" access="read"/>
</interface>
<interface name="org.bluez.Device1">
  <method name="Connect"/>
  <method name="Disconnect"/>
  <property name="Address" type="s" access="read"/>
  <property name="Name" type="s" access="read"/>
  <property name="RSSI" type="n" access="read"/>
  <property name="ManufacturerData" type="a{qv}" access="read"/>
  <property name="Connected" type="b" access="read"/>
  <property name="ServicesResolved" type="b" access="read"/>
</interface>
<interface name="org.bluez.GattService1">
  <property name="UUID" type="s" access="read"/>
</interface>
<interface name="org.bluez.GattCharacteristic1">
  <method name="StartNotify"/>
  <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <property name="UUID" type="s" access="read"/>
</interface>
</node>)";

// Per-card state: in_range decides whether RSSI is reported, and connected drives Connected,
// ServicesResolved, whether the GATT objects are listed and whether writes are accepted.
struct Card {
  std::shared_ptr<SimCard> sim;
  bool in_range = true;
  bool connected = false;
  std::string path;
};

// Builds the device path BlueZ-style, for example "AA:BB:CC:DD:EE:FF" becomes
// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const std::string& address) {
  std::string p = std::string(kAdapterPath) + "/dev_";
  for (char c : address) p.push_back(c == ':' ? '_' : c);
  return p;
}

}  // namespace

// Shared by the test thread and the serving thread; the D-Bus callbacks are dispatched on the
// thread running loop, since objects are registered while context is the thread default.
struct FakeBluez::Impl {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::thread thread;
  std::vector<guint> registrations;
  mutable std::mutex mu;              // guards cards, counts, write_error, connect_mode, unanswered
  std::map<std::string, Card> cards;  // by device path
  Counts counts;
  std::string write_error;
  ConnectMode connect_mode = ConnectMode::kAnswer;
  // Connect calls left without a reply in kSilent mode; they stay pending until the destructor.
  std::vector<GDBusMethodInvocation*> unanswered;  // silent Connects
  // Affects only whether GetManagedObjects lists the adapter; start() registers the adapter object
  // either way.
  bool with_adapter = true;

  ~Impl() {
    // Each held Connect is answered with an error, so the client's pending call ends.
    for (GDBusMethodInvocation* call : unanswered) {
      g_dbus_method_invocation_return_dbus_error(call, "org.bluez.Error.Failed", "fake ended");
    }
    for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    // Quit from inside the loop: a quit made before the loop runs would be lost.
    if (loop) {
      g_main_context_invoke(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    // The loop thread is joined before the connection and the loop are released, so no callback
    // runs on freed state.
    if (thread.joinable()) thread.join();
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    if (info) g_dbus_node_info_unref(info);
  }

  GDBusInterfaceInfo* iface(const char* name) {
    return g_dbus_node_info_lookup_interface(info, name);
  }

  // Properties of one interface of one object; nullptr when unknown.
  GVariant* property(const std::string& path, const std::string& interface,
                     const std::string& name) {
    // The adapter object answers only Address, whatever interface is asked for.
    if (path == kAdapterPath) {
      return name == "Address" ? g_variant_new_string("00:11:22:33:44:55") : nullptr;
    }
    for (auto& [dev, card] : cards) {
      if (path == dev && interface == "org.bluez.Device1") {
        SimCard& s = *card.sim;
        if (name == "Address") return g_variant_new_string(s.address.c_str());
        if (name == "Name") return g_variant_new_string(s.name.c_str());
        // An out-of-range card has no RSSI: interface_props leaves the property out, and Get fails
        // with InvalidArgs.
        if (name == "RSSI") return card.in_range ? g_variant_new_int16(s.rssi) : nullptr;
        if (name == "Connected") return g_variant_new_boolean(card.connected);
        if (name == "ServicesResolved") {
          // Reports resolved services only while connected, and never in kUnresolved mode.
          return g_variant_new_boolean(card.connected && connect_mode != ConnectMode::kUnresolved);
        }
        // A single entry under a fixed key, holding the bytes of the card's current advertisement.
        if (name == "ManufacturerData") {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("a{qv}"));
          const Bytes adv = s.advertisement();
          g_variant_builder_add(
              &b, "{qv}", static_cast<guint16>(0x0a0b),
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, adv.data(), adv.size(), 1));
          return g_variant_builder_end(&b);
        }
      }
      // Beyond Device1, only UUID is served, chosen by the path suffix of the GATT service and its
      // two characteristics.
      if (name != "UUID") continue;
      if (path == dev + "/service0001")
        return g_variant_new_string("06068D0C-6B97-11EF-B864-0240AC120002");
      if (path == dev + "/service0001/char0002")
        return g_variant_new_string(card::kWriteCharacteristicUuid);
      if (path == dev + "/service0001/char0003")
        return g_variant_new_string(card::kNotifyCharacteristicUuid);
    }
    return nullptr;
  }

  GVariant* interface_props(const std::string& path, GDBusInterfaceInfo* i) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Properties that property() returns as null are left out, for example RSSI while the card is
    // out of range.
    for (GDBusPropertyInfo** p = i->properties; p && *p; ++p) {
      if (GVariant* v = property(path, i->name, (*p)->name))
        g_variant_builder_add(&b, "{sv}", (*p)->name, v);
    }
    return g_variant_builder_end(&b);
  }

  // property() takes no lock of its own, so the whole reply is built while holding mu.
  GVariant* managed_objects() {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    auto add = [&](const std::string& path, std::vector<const char*> names) {
      GVariantBuilder ifaces;
      g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
      for (const char* n : names)
        g_variant_builder_add(&ifaces, "{s@a{sv}}", n, interface_props(path, iface(n)));
      g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(),
                            g_variant_builder_end(&ifaces));
    };
    std::lock_guard lock(mu);
    if (with_adapter) add(kAdapterPath, {"org.bluez.Adapter1"});
    for (auto& [dev, card] : cards) {
      add(dev, {"org.bluez.Device1"});
      // The GATT objects are listed only while the card is connected, although add_card registers
      // them from the start.
      if (!card.connected) continue;
      add(dev + "/service0001", {"org.bluez.GattService1"});
      add(dev + "/service0001/char0002", {"org.bluez.GattCharacteristic1"});
      add(dev + "/service0001/char0003", {"org.bluez.GattCharacteristic1"});
    }
    // A method reply is a tuple, so the array is wrapped as its single member.
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
  }

  // Broadcasts PropertiesChanged (no destination) with one changed property and an empty
  // invalidated list, on the calling thread.
  void emit_changed(const std::string& path, const char* interface, const char* name,
                    GVariant* value) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", name, value);
    g_dbus_connection_emit_signal(connection, nullptr, path.c_str(),
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", interface, &b, nullptr), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string m = method, p = path, i = interface;
    // Answered before taking mu, because managed_objects() locks mu itself and std::mutex is not
    // recursive.
    if (m == "GetManagedObjects") {
      return g_dbus_method_invocation_return_value(invocation, self->managed_objects());
    }
    std::unique_lock lock(self->mu);
    if (m == "SetDiscoveryFilter") {
      gchar* text = g_variant_print(params, FALSE);
      // Only the last filter is kept, as GVariant text.
      self->counts.discovery_filter = text;
      g_free(text);
    } else if (m == "StartDiscovery") {
      ++self->counts.start_discovery;
    } else if (m == "StopDiscovery") {
      ++self->counts.stop_discovery;
    } else if (m == "Connect" || m == "Disconnect") {
      auto it = self->cards.find(p);
      if (it == self->cards.end()) {
        // The lock is released before replying, as in each branch that answers here.
        lock.unlock();
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.bluez.Error.DoesNotExist", "Does Not Exist");
      }
      // Counted before the mode check, so silent Connects are counted as well.
      ++(m == "Connect" ? self->counts.connects : self->counts.disconnects);
      if (m == "Connect" && self->connect_mode == ConnectMode::kSilent) {
        // No reply, and the card's connected flag is left unchanged.
        self->unanswered.push_back(invocation);
        return;
      }
      // Connect sets connected and Disconnect clears it; no PropertiesChanged is emitted for
      // either.
      it->second.connected = m == "Connect";
    } else if (m == "StartNotify") {
      ++self->counts.start_notify;
      // The device path is everything before "/service", for example
      // ".../dev_X/service0001/char0003" gives ".../dev_X".
      const std::string dev = p.substr(0, p.find("/service"));
      auto it = self->cards.find(dev);
      if (it != self->cards.end()) {
        const std::string notify_path = dev + "/service0001/char0003";
        // From now on each value the card notifies goes out as a Value change on char0003, sent on
        // whichever thread the card calls notify from.
        it->second.sim->notify = [self, notify_path](Bytes value) {
          self->emit_changed(
              notify_path, "org.bluez.GattCharacteristic1", "Value",
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
        };
      }
    } else if (m == "WriteValue") {
      // While a write error is set, every write fails with that message, before the device is even
      // looked up.
      if (!self->write_error.empty()) {
        const std::string error = self->write_error;
        lock.unlock();
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                          error.c_str());
      }
      const std::string dev = p.substr(0, p.find("/service"));
      auto it = self->cards.find(dev);
      if (it == self->cards.end() || !it->second.connected) {
        lock.unlock();
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                          "Not connected");
      }
      // Only the first argument, the bytes, is read; the options dictionary is ignored.
      GVariant* ay = g_variant_get_child_value(params, 0);
      gsize n = 0;
      const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(ay, &n, 1));
      Bytes frame(bytes, bytes + n);
      g_variant_unref(ay);
      // The card is held by its own shared_ptr so it can be used after unlocking; the reply goes
      // out before on_write, so the card's notifications follow the reply.
      std::shared_ptr<SimCard> sim = it->second.sim;
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      sim->on_write(frame);
      return;
    }
    lock.unlock();
    (void)i;
    // Discovery and StartNotify calls, and Connect and Disconnect outside kSilent, get an empty
    // reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Serves Properties.Get from the same table as GetManagedObjects; a property with no value fails
  // with InvalidArgs.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    GVariant* v = self->property(path, interface, name);
    if (v == nullptr)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property");
    return v;
  }

  // Registers each interface at path with context as the thread default, so calls are dispatched
  // there; on the first failure it stops, and the earlier ids stay in registrations for the
  // destructor.
  Status add(const std::string& path, std::vector<const char*> interfaces) {
    // No setter, because every property in kXml is read-only.
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    g_main_context_push_thread_default(context);
    for (const char* n : interfaces) {
      GError* error = nullptr;
      const guint id = g_dbus_connection_register_object(connection, path.c_str(), iface(n),
                                                         &vtable, this, nullptr, &error);
      if (id == 0) {
        std::string text = error ? error->message : "register failed";
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(context);
        return Error(text);
      }
      registrations.push_back(id);
    }
    g_main_context_pop_thread_default(context);
    return Status::Ok();
  }
};

FakeBluez::FakeBluez(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeBluez::~FakeBluez() = default;

// Connects, creates the context and loop, registers the root and the adapter, claims org.bluez and
// only then starts the serving thread.
Result<std::unique_ptr<FakeBluez>> FakeBluez::start(const std::string& bus_address,
                                                    bool with_adapter) {
  auto impl = std::make_unique<Impl>();
  impl->with_adapter = with_adapter;
  GError* error = nullptr;
  impl->connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (impl->connection == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return Unavailable("fake bluez: " + text);
  }
  // A closed connection must not end the test process.
  g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // On a failure impl is destroyed, and its destructor unregisters whatever was registered.
  if (Status s = impl->add("/", {"org.freedesktop.DBus.ObjectManager"}); !s.ok()) return s;
  if (Status s = impl->add(kAdapterPath, {"org.bluez.Adapter1"}); !s.ok()) return s;
  // Asks the bus for the name org.bluez, waiting up to 10 s; only a failed call fails start.
  GVariant* owned = g_dbus_connection_call_sync(
      impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.bluez", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (owned == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return Unavailable("fake bluez: " + text);
  }
  g_variant_unref(owned);
  // The thread uses a raw pointer, which stays valid because the Impl destructor joins the thread
  // first.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return std::unique_ptr<FakeBluez>(new FakeBluez(std::move(impl)));
}

Status FakeBluez::add_card(std::shared_ptr<SimCard> card, bool in_range) {
  // The card is recorded before its objects exist, so a call arriving as soon as they are
  // registered finds it.
  const std::string dev = device_path(card->address);
  {
    std::lock_guard lock(impl_->mu);
    // A card added again with the same address replaces the earlier record, with connected
    // cleared.
    impl_->cards[dev] = Card{card, in_range, false, dev};
  }
  // Objects are registered on the serving thread, which owns the context.
  struct Job {
    Impl* impl;
    std::string dev;
    std::promise<Status> done;
  };
  // The job lives on the heap and is deleted by the callback, which may run on the serving thread
  // after this line; the future carries the result back.
  auto* job = new Job{impl_.get(), dev, {}};
  std::future<Status> done = job->done.get_future();
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        Status s = j->impl->add(j->dev, {"org.bluez.Device1"});
        if (s.ok()) s = j->impl->add(j->dev + "/service0001", {"org.bluez.GattService1"});
        if (s.ok()) {
          s = j->impl->add(j->dev + "/service0001/char0002", {"org.bluez.GattCharacteristic1"});
        }
        if (s.ok()) {
          s = j->impl->add(j->dev + "/service0001/char0003", {"org.bluez.GattCharacteristic1"});
        }
        j->done.set_value(s);
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  // Blocks until the serving thread has registered all four objects, or has hit the first failure.
  return done.get();
}

// Runs job on the serving thread and waits for it, so a test can order its work against the D-Bus
// callbacks.
void FakeBluez::run_on_bus(std::function<void()> job) {
  struct Job {
    std::function<void()> run;
    std::promise<void> done;
  };
  auto* j = new Job{std::move(job), {}};
  std::future<void> done = j->done.get_future();
  g_main_context_invoke(
      impl_->context,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->run();
        job->done.set_value();
        delete job;
        return G_SOURCE_REMOVE;
      },
      j);
  done.get();
}

void FakeBluez::drop_link(const std::string& address) {
  const std::string dev = device_path(address);
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->cards.find(dev);
    // An unknown address does nothing.
    if (it == impl_->cards.end()) return;
    it->second.connected = false;
  }
  // Emitted without the lock, from the caller's thread; only Connected is signalled.
  impl_->emit_changed(dev, "org.bluez.Device1", "Connected", g_variant_new_boolean(FALSE));
}

FakeBluez::Counts FakeBluez::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

void FakeBluez::set_write_error(const std::string& message) {
  std::lock_guard lock(impl_->mu);
  impl_->write_error = message;
}

// Applies to later Connects and to ServicesResolved; Connects already held stay unanswered.
void FakeBluez::set_connect_mode(ConnectMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->connect_mode = mode;
}

}  // namespace kavro::testing
