// testing/dbus_fakes.cpp
// The fakes over GIO's D-Bus. Each has a connection of its own whose exported
// objects and signal subscriptions are served by the fake's own thread; the
// readers use synchronous calls from the caller's thread.
#include "testing/dbus_fakes.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "testing/dbus_bus_thread.h"

namespace kavro::testing {
namespace {

// Introspection data for the watcher. All its properties are read-only, and only the two register
// methods take an argument.
constexpr char kWatcherXml[] = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)xml";

// All three methods take (as s), which lets one handler parse every call.
constexpr char kFileManagerXml[] = R"xml(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowFolders"><arg name="URIs" type="as" direction="in"/><arg name="StartupId" type="s" direction="in"/></method>
<method name="ShowItems"><arg name="URIs" type="as" direction="in"/><arg name="StartupId" type="s" direction="in"/></method>
<method name="ShowItemProperties"><arg name="URIs" type="as" direction="in"/><arg name="StartupId" type="s" direction="in"/></method>
</interface></node>)xml";

// Undoes dbusmenu mnemonic escapes. A lone underscore is dropped and a double one becomes a single
// one, so "_Open__File" becomes "Open_File". A trailing single underscore is dropped too.
std::string unescape_mnemonic(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') {
        out.push_back('_');
        ++i;
      }
      continue;
    }
    out.push_back(label[i]);
  }
  return out;
}

// Strings and object paths become JSON strings; booleans, int32 and uint32 keep their values. Any
// other type becomes its type string in angle brackets, for example "<a(iiay)>", rather than
// failing.
Json variant_to_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    return Json(g_variant_get_string(v, nullptr));
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return Json(bool(g_variant_get_boolean(v)));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return Json(g_variant_get_int32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return Json(g_variant_get_uint32(v));
  return Json(std::string("<") + g_variant_get_type_string(v) + ">");
}

}  // namespace

// Shared by the fake's public methods on test threads and by the GIO callbacks on the bus thread.
// The callbacks receive a pointer to it as their user data.
struct FakeTrayHost::Impl {
  Options options;
  mutable std::mutex mu;                                   // guards items
  std::vector<std::pair<std::string, std::string>> items;  // bus name, item path
  // Atomic because on_signal bumps the counters on the bus thread while tests read them without
  // taking mu.
  std::atomic<int> menu_signals{0};
  std::atomic<int> tooltip_signals{0};
  BusThread bus;  // last: its thread ends before the rest goes away

  // Handles only RegisterStatusNotifierItem. Every other method, including
  // RegisterStatusNotifierHost, is answered with an empty reply and not recorded.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string name = service;
      std::string path = "/StatusNotifierItem";
      // An item may register with an object path instead of a bus name. The caller's unique name
      // then stands in as the bus name: ":1.42" sending "/x/Item" is stored as (":1.42",
      // "/x/Item"). A bus name uses the default path.
      if (!name.empty() && name[0] == '/') {
        path = name;
        name = sender;
      }
      {
        std::lock_guard lock(self->mu);
        // A repeated registration is appended again, and nothing is ever removed.
        self->items.emplace_back(name, path);
      }
      // Broadcast to every listener. The argument is the name and path joined with nothing between
      // them, for example "org.x/StatusNotifierItem".
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Properties other than the two named ones fall through to the item list, which is how
  // RegisteredStatusNotifierItems is answered.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
      return g_variant_new_boolean(self->options.host_registered);
    }
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu);
    // With lists_items off, the answer is an empty array even though items keeps recording
    // registrations.
    if (!self->options.lists_items) return g_variant_builder_end(&list);
    for (const auto& [n, p] : self->items) g_variant_builder_add(&list, "s", (n + p).c_str());
    return g_variant_builder_end(&list);
  }

  // Runs on the bus thread for any sender on the two subscribed interfaces. Members other than
  // these three are ignored.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(member, "LayoutUpdated") == 0 ||
        g_strcmp0(member, "ItemsPropertiesUpdated") == 0) {
      ++self->menu_signals;
    } else if (g_strcmp0(member, "NewToolTip") == 0) {
      ++self->tooltip_signals;
    }
  }

  // Returns a copy, so bus calls are made without holding mu. on_call takes mu on the bus thread.
  Result<std::pair<std::string, std::string>> newest() const {
    std::lock_guard lock(mu);
    if (items.empty()) return NotFound("no tray icon registered");
    return items.back();
  }

  // Calls Properties.Get on the newest icon and unwraps the "(v)" reply. The caller must unref the
  // inner value it returns.
  Result<GVariant*> property(const std::string& name) const {
    KAVRO_ASSIGN_OR_RETURN(auto item, newest());
    Result<GVariant*> reply =
        bus.call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    if (!reply.ok()) return reply.status();
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    g_variant_unref(*reply);
    return value;
  }

  // (name, menu path) of the newest icon's menu.
  Result<std::pair<std::string, std::string>> menu_object() const {
    // The bus name comes from the newest item, and the object path from its Menu property.
    KAVRO_ASSIGN_OR_RETURN(auto item, newest());
    KAVRO_ASSIGN_OR_RETURN(GVariant * path, property("Menu"));
    std::string menu = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    return std::make_pair(item.first, menu);
  }

  // The root's children as (dbusmenu id, properties as JSON).
  Result<std::vector<std::pair<int32_t, Json>>> children() const {
    // Calls GetLayout with parent 0 (the root), depth -1 (all levels) and an empty property list
    // (all properties).
    KAVRO_ASSIGN_OR_RETURN(auto menu, menu_object());
    Result<GVariant*> reply =
        bus.call(menu.first, menu.second, "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply.ok()) return reply.status();
    std::vector<std::pair<int32_t, Json>> out;
    guint32 revision = 0;
    gint32 root = 0;
    GVariantIter* root_props = nullptr;
    GVariantIter* kids = nullptr;
    // The revision and the root's own properties are read only to satisfy the format and are
    // otherwise unused.
    g_variant_get(*reply, "(u(ia{sv}av))", &revision, &root, &root_props, &kids);
    GVariant* child = nullptr;
    // Each child arrives as a variant wrapping (ia{sv}av). Only the root's direct children are
    // returned; deeper levels are freed unread.
    while (g_variant_iter_next(kids, "v", &child)) {
      gint32 id = 0;
      GVariantIter* props = nullptr;
      GVariantIter* grandchildren = nullptr;
      g_variant_get(child, "(ia{sv}av)", &id, &props, &grandchildren);
      Json entry = Json::object();
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(props, "{&sv}", &key, &value)) {
        entry[key] = variant_to_json(value);
        g_variant_unref(value);
      }
      g_variant_iter_free(props);
      g_variant_iter_free(grandchildren);
      g_variant_unref(child);
      out.emplace_back(id, std::move(entry));
    }
    g_variant_iter_free(root_props);
    g_variant_iter_free(kids);
    g_variant_unref(*reply);
    return out;
  }

  Status click_id(int32_t id) const {
    KAVRO_ASSIGN_OR_RETURN(auto menu, menu_object());
    Result<GVariant*> reply =
        bus.call(menu.first, menu.second, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply.ok()) return reply.status();
    g_variant_unref(*reply);
    return Status::Ok();
  }
};

FakeTrayHost::FakeTrayHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeTrayHost::~FakeTrayHost() = default;

Result<std::unique_ptr<FakeTrayHost>> FakeTrayHost::start(const std::string& bus_address,
                                                          Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  KAVRO_RETURN_IF_ERROR(impl->bus.connect(bus_address));
  // set_property is null, so the bus rejects any property write.
  static const GDBusInterfaceVTable kVtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  KAVRO_RETURN_IF_ERROR(
      impl->bus.export_object("/StatusNotifierWatcher", kWatcherXml, &kVtable, impl.get()));
  // Both update signals of the menu and those of the icon itself reach on_signal.
  impl->bus.subscribe("com.canonical.dbusmenu", &Impl::on_signal, impl.get());
  impl->bus.subscribe("org.kde.StatusNotifierItem", &Impl::on_signal, impl.get());
  // The thread starts before the name is owned, so a client that sees the watcher appear is served
  // at once. If own() fails, impl is destroyed and BusThread tears everything down.
  impl->bus.run();
  KAVRO_RETURN_IF_ERROR(impl->bus.own("org.kde.StatusNotifierWatcher"));
  return std::unique_ptr<FakeTrayHost>(new FakeTrayHost(std::move(impl)));
}

// Returns only the bus name of each item, not its path. Path-registered icons therefore appear
// under their unique name.
std::vector<std::string> FakeTrayHost::items() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, path] : impl_->items) out.push_back(name);
  return out;
}

// Polls every 10 ms until at least count icons are recorded. With a zero limit, it checks once.
bool FakeTrayHost::wait_for_items(size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (items().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Result<Json> FakeTrayHost::item_property(const std::string& name) const {
  KAVRO_ASSIGN_OR_RETURN(GVariant * value, impl_->property(name));
  Json out = variant_to_json(value);
  g_variant_unref(value);
  return out;
}

// ToolTip is (icon name, pixmaps, title, text); only the title is returned.
Result<std::string> FakeTrayHost::tooltip() const {
  KAVRO_ASSIGN_OR_RETURN(GVariant * value, impl_->property("ToolTip"));
  const gchar* icon = nullptr;
  GVariantIter* pixmaps = nullptr;
  const gchar* title = nullptr;
  const gchar* text = nullptr;
  g_variant_get(value, "(&sa(iiay)&s&s)", &icon, &pixmaps, &title, &text);
  std::string out = title;
  g_variant_iter_free(pixmaps);
  g_variant_unref(value);
  return out;
}

Result<Json> FakeTrayHost::icon() const {
  KAVRO_ASSIGN_OR_RETURN(GVariant * value, impl_->property("IconPixmap"));
  Json out = nullptr;
  // Only the first pixmap is read. An empty array yields NotFound.
  if (g_variant_n_children(value) > 0) {
    GVariant* first = g_variant_get_child_value(value, 0);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(first, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    // "bytes" is the total byte count, for example 1024 for a 16×16 ARGB image. argb_first holds
    // up to its first four bytes.
    auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    Json argb = Json::array();
    for (gsize i = 0; i < 4 && i < size; ++i) argb.push_back(data[i]);
    out = Json{{"width", width}, {"height", height}, {"bytes", size}, {"argb_first", argb}};
    g_variant_unref(bytes);
    g_variant_unref(first);
  }
  g_variant_unref(value);
  if (out.is_null()) return NotFound("the icon has no pixmap");
  return out;
}

Result<Json> FakeTrayHost::menu() const {
  KAVRO_ASSIGN_OR_RETURN(auto children, impl_->children());
  Json out = Json::array();
  for (const auto& [id, props] : children) {
    // A separator keeps its slot in the list, so positions match those used by click_position().
    if (props.value("type", "") == "separator") {
      out.push_back(Json{{"separator", true}});
    } else {
      // A missing label becomes "". A missing "enabled" counts as true.
      out.push_back(Json{{"label", unescape_mnemonic(props.value("label", ""))},
                         {"enabled", props.value("enabled", true)}});
    }
  }
  return out;
}

Status FakeTrayHost::click(const std::string& label) const {
  KAVRO_ASSIGN_OR_RETURN(auto children, impl_->children());
  for (const auto& [id, props] : children) {
    // Clicks the first match only. An empty label matches the first child that has no label, such
    // as a separator.
    if (unescape_mnemonic(props.value("label", "")) == label) return impl_->click_id(id);
  }
  return NotFound("no menu item labelled " + label);
}

Status FakeTrayHost::click_position(size_t position) const {
  KAVRO_ASSIGN_OR_RETURN(auto children, impl_->children());
  // Positions count separators, the same way menu() lists them.
  if (position >= children.size()) return NotFound("no menu item at that position");
  return impl_->click_id(children[position].first);
}

int FakeTrayHost::menu_signals() const { return impl_->menu_signals.load(); }
int FakeTrayHost::tooltip_signals() const { return impl_->tooltip_signals.load(); }

struct FakeFileManager::Impl {
  mutable std::mutex mu;  // guards requests
  std::vector<Json> requests;
  BusThread bus;  // last: its thread ends before the rest goes away

  // Used for all three methods. The startup id is parsed but not recorded, and the request is
  // recorded with its URIs in the order they were sent.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    Json list = Json::array();
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) list.push_back(uri);
    g_variant_iter_free(uris);
    {
      std::lock_guard lock(self->mu);
      self->requests.push_back(Json{{"method", method}, {"uris", list}});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

FakeFileManager::FakeFileManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeFileManager::~FakeFileManager() = default;

Result<std::unique_ptr<FakeFileManager>> FakeFileManager::start(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  KAVRO_RETURN_IF_ERROR(impl->bus.connect(bus_address));
  // Only method calls are handled; the interface has no properties.
  static const GDBusInterfaceVTable kVtable = {&Impl::on_call, nullptr, nullptr, {}};
  KAVRO_RETURN_IF_ERROR(impl->bus.export_object("/org/freedesktop/FileManager1", kFileManagerXml,
                                                &kVtable, impl.get()));
  // As with the tray host, the thread runs before the name is owned.
  impl->bus.run();
  KAVRO_RETURN_IF_ERROR(impl->bus.own("org.freedesktop.FileManager1"));
  return std::unique_ptr<FakeFileManager>(new FakeFileManager(std::move(impl)));
}

std::vector<Json> FakeFileManager::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace kavro::testing
