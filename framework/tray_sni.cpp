// framework/tray_sni.cpp
// StatusNotifierItem and dbusmenu over GIO's D-Bus. Everything the bus asks
// is answered from a copy of the state taken under mu_; signals are emitted
// after the lock is released. The watcher is followed on the icon's thread:
// each new owner of its name is asked to take the icon, asynchronously and
// within the tray's limit, and what it answered is kept under shown_mu_.
// ask_showing() asks the watcher again, on the icon's thread too, within the
// same limit, and hands the answer to the main loop.
#include "framework/tray_sni.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/dbus_private_connection.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "framework/gtk_handles.h"

namespace kavro::framework {
namespace {

// The item and its menu are exported at these two paths on the icon's own connection. The item's
// Menu property hands kMenuPath to the host.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
// The bus's signal that a tray host's watcher came or went.
constexpr char kWatcherOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";
// The watcher's signals that a host came or went.
constexpr char kWatcherSignalsRule[] =
    "type='signal',path='/StatusNotifierWatcher',interface='org.kde.StatusNotifierWatcher'";
// The tray's limit: the connection to the bus and the first calls (the
// watch, the name, the watcher's answers) together, for the icon is made on
// the main thread at the start, which waits no longer for a bus or a watcher
// that does not answer; and each later call to a watcher, made on the
// icon's own thread.
constexpr std::chrono::milliseconds kStartLimit{3000};
// Used both as the GDBus timeout of each asynchronous watcher call and in the messages that report
// a silent watcher. One ask_showing() spends it once across both of its reads.
constexpr int kCallLimitMs = 3000;

// A watcher that owns its name before it serves its object (the standalone
// tray bar with --watcher, started again) refuses the first registration
// ("UnknownObject"): it is asked again after 100, 200, 400, 800 and 1600 ms.
constexpr int kRegisterAttempts = 6;
constexpr int kFirstRetryMs = 100;

// These texts become the message of the Unavailable status that showing() and ask_showing()
// report.
constexpr char kNoWatcher[] = "no StatusNotifierWatcher on the session bus";
constexpr char kNoHost[] = "the StatusNotifierWatcher has no host registered";
constexpr char kNotHeld[] = "the StatusNotifierWatcher does not hold the tray icon";

// Parsed in start() and registered at kItemPath. item_property answers every property declared
// here, and on_item_call answers every method.
constexpr char kItemXml[] = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/><signal name="NewToolTip"/>
<signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// Parsed in start() and registered at kMenuPath. on_menu_get answers the properties, and menu_call
// answers the methods.
constexpr char kMenuXml[] = R"xml(<node><interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/>
<arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
<arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/>
<arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
<arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
<arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/>
<arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/>
<arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
<signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
<signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface></node>)xml";

// Lets a unique_ptr drop the reference that g_dbus_node_info_new_for_xml returned.
struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

// Holds one reference to a GVariant.
class VariantRef {
 public:
  // An empty VariantRef holds nothing and releases nothing.
  VariantRef() = default;
  // Takes over a reference the caller owns (what g_variant_get and the sync
  // calls hand out).
  static VariantRef adopt(GVariant* v) { return VariantRef(v); }
  // Takes a floating reference (what the g_variant_new family makes).
  static VariantRef sink(GVariant* v) { return VariantRef(v ? g_variant_ref_sink(v) : nullptr); }
  // Releases the single reference this object owns, if it owns one.
  ~VariantRef() {
    if (v_) g_variant_unref(v_);
  }
  // The source is left null, so only one of the two objects releases the reference.
  VariantRef(VariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  VariantRef& operator=(VariantRef&& o) noexcept {
    // Swapping hands the old value of *this to `o`, whose destructor then releases it.
    std::swap(v_, o.v_);
    return *this;
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  // Private, so that every caller must choose adopt or sink and thereby say whether the reference
  // is floating.
  explicit VariantRef(GVariant* v) : v_(v) {}
  GVariant* v_ = nullptr;
};

// Lets a unique_ptr drop the icon's main context once the icon is destroyed.
struct ContextDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

// dbusmenu reads "_" as a mnemonic mark; a literal one is written twice.
std::string escape_mnemonic(const std::string& label) {
  // For example, "Save_As" becomes "Save__As", which the host shows as "Save_As" with no mnemonic.
  std::string out;
  for (char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  // An empty list means every property, as dbusmenu callers send it. With {"label"}, for example,
  // enabled and visible are left out of the answer.
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string> string_list(GVariant* strv) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, strv);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

// A floating empty a(iiay) array, used wherever there is no image to show.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// ARGB32 in network byte order, as the item's pixmaps carry it.
GVariant* pixmaps(const TrayImage& image) {
  // An image that is not valid yields an empty pixmap list rather than an error.
  if (!image.valid()) return empty_pixmaps();
  std::vector<uint8_t> argb(image.rgba.size());
  // Each 4-byte pixel goes from R,G,B,A to A,R,G,B. Opaque red {255,0,0,255}, for example, becomes
  // {255,255,0,0}. A trailing group of fewer than 4 bytes stays zero.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  // g_variant_new_fixed_array copies the bytes, so argb may go out of scope once this function
  // returns.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(uint8_t));
  // "@ay" consumes the floating bytes, and the array consumes `one`. The caller gets a single
  // floating a(iiay).
  GVariant* one = g_variant_new("(ii@ay)", image.width, image.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// A TrayIcon exported over D-Bus as a StatusNotifierItem with a dbusmenu, on a private connection
// driven by its own thread. It is made usable only by start(), which create_sni_tray calls.
class SniTrayIcon final : public TrayIcon {
 public:
  SniTrayIcon(TrayIconOptions options, TaskRunner& main_loop)
      : id_(options.id),
        title_(std::move(options.title)),
        icon_(std::move(options.icon)),
        item_is_menu_(options.menu_on_left_click),
        on_menu_(std::move(options.on_menu)),
        main_loop_(main_loop),
        tooltip_(std::move(options.tooltip)) {
    // No lock is taken here, because no other thread can reach the object before start() runs.
    assign_menu(std::move(options.menu));
  }

  ~SniTrayIcon() override {
    // bus_ is set only once start() has connected. An icon whose start failed before that point
    // has no subscriptions or objects to drop.
    if (bus_) {
      // Signals and objects are dropped before the thread is stopped, so the bus stops handing new
      // work to this object.
      for (guint subscription : {watcher_subscription_, host_subscription_}) {
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection(), subscription);
      }
      if (item_registration_ != 0) {
        g_dbus_connection_unregister_object(connection(), item_registration_);
      }
      if (menu_registration_ != 0) {
        g_dbus_connection_unregister_object(connection(), menu_registration_);
      }
    }
    // The watcher's calls still under way are cancelled, which GIO reports
    // at once on the icon's thread; that thread ends once they are.
    stopping_.store(true);
    g_cancellable_cancel(cancellable_.get());
    if (context_) g_main_context_wakeup(context_.get());
    // The loop only ends once stopping_ is set and pending_ has dropped to zero, so join also
    // waits for the cancelled calls to report back.
    if (thread_.joinable()) thread_.join();
    // The connection is closed only after the thread has ended, so no callback can still be using
    // it.
    bus_.reset();  // closes the connection
  }

  // Must succeed before set_menu, set_tooltip or ask_showing are called, since those use
  // connection() or context_.
  Status start(const std::optional<std::string>& bus_address);

  std::string id() const override { return id_; }
  Status set_menu(TrayMenu menu) override;
  Status set_tooltip(std::string tooltip) override;
  // Reports the last value that set_shown wrote, or the timeout message that start() wrote if the
  // first answer came too late.
  Status showing() const override {
    std::lock_guard lock(shown_mu_);
    return shown_;
  }
  void ask_showing(ShowingAnswer answer) override;

 private:
  // A copy of the menu state, so that bus answers are built without holding mu_.
  struct Snapshot {
    std::string tooltip;
    TrayMenu menu;
    std::vector<int32_t> dbus_ids;
    uint32_t revision = 0;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    return Snapshot{tooltip_, menu_, dbus_ids_, revision_};
  }

  // Gives every item a dbusmenu id that stays the same for its item id (and a
  // separator's for its position among separators). mu_ held.
  void assign_menu(TrayMenu menu) {
    menu_ = std::move(menu);
    dbus_ids_.clear();
    int separators = 0;
    for (const TrayMenuItem& item : menu_) {
      // Separator keys come from a counter. For a first menu [a, separator, b], a gets 1, the
      // separator key "\n#0" gets 2 and b gets 3. A later menu [b, separator, c] keeps b at 3 and
      // the separator at 2, and gives c the new id 4.
      const std::string key = item.kind == TrayMenuItem::Kind::kSeparator
                                  ? "\n#" + std::to_string(separators++)
                                  : item.id;
      // known_ids_ never shrinks, so an id once handed out is never given to another key.
      auto [it, inserted] = known_ids_.emplace(key, next_dbus_id_);
      if (inserted) ++next_dbus_id_;
      dbus_ids_.push_back(it->second);
    }
  }

  // Valid only after start() has emplaced bus_.
  GDBusConnection* connection() const { return bus_->get(); }
  // A blocking call on the private connection that gives up at `wait`'s deadline.
  Status call_bus(const char* name, const char* path, const char* interface, const char* method,
                  GVariant* args, const char* reply_type, VariantRef* reply,
                  const DBusWait& wait) const;
  void clicked(int32_t dbus_id);

  // Runs `work` on the icon's thread, unless the icon is going first.
  void on_icon_thread(std::function<void()> work);

  // The watcher, followed on the icon's thread (the methods below run
  // there). `done` gets the reply, or the error (then the reply is null);
  // it does not run once the icon is going.
  using CallDone = std::function<void(GVariant* reply, const GError* error)>;
  // Each call counts itself in pending_, which keeps the icon's thread running until the reply or
  // the cancellation has come back. limit_ms is the GDBus timeout for the call.
  void call_async(const char* name, const char* path, const char* interface, const char* method,
                  GVariant* args, const char* reply_type, CallDone done,
                  int limit_ms = kCallLimitMs);
  // One of the watcher's properties, read before `deadline`.
  void read_watcher_property(const char* name, std::chrono::steady_clock::time_point deadline,
                             CallDone done);
  // The two reads of one ask_showing(), which share its deadline.
  struct ShowingAsk {
    ShowingAnswer answer;
    std::chrono::steady_clock::time_point deadline;
  };
  void ask_host(std::shared_ptr<ShowingAsk> ask);
  void ask_items(std::shared_ptr<ShowingAsk> ask);
  void tell(const ShowingAsk& ask, Status shown);
  // Each reply leads to the next step: look_for_watcher → watcher_changed → register_item →
  // read_host. Every path ends in set_shown.
  void look_for_watcher();
  void watcher_changed(const std::string& owner);
  void register_item(uint64_t epoch, int attempt = 0);
  void read_host(uint64_t epoch);
  void set_shown(Status shown);

  GVariant* item_property(const char* name, GError** error) const;
  static GVariant* item_properties(const TrayMenuItem& item, const std::vector<std::string>& names);
  static GVariant* root_properties(const std::vector<std::string>& names);
  static GVariant* layout(const Snapshot& s, int32_t parent, int32_t depth,
                          const std::vector<std::string>& names, bool* found);
  void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);

  // ContextMenu, Activate, SecondaryActivate, Scroll: the host opens the menu
  // itself, and a click on the icon does nothing else.
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // A null value sends an empty reply, so the host sees every one of these calls succeed.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError** error, gpointer self) {
    // self is the `this` that start() passed when it registered the object.
    return static_cast<SniTrayIcon*>(self)->item_property(name, error);
  }
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer self) {
    static_cast<SniTrayIcon*>(self)->menu_call(method, params, invocation);
  }
  static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError** error, gpointer) {
    // These properties are constant, so no signal ever reports them as changed.
    if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
    if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
  }
  static void on_watcher_owner(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar*, GVariant* params, gpointer self) {
    if (g_strcmp0(sender, "org.freedesktop.DBus") != 0) return;  // the bus's own word only
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    // "&s" borrows the strings, which stay valid only while params lives.
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the watcher's name was lost.
    static_cast<SniTrayIcon*>(self)->watcher_changed(new_owner != nullptr ? new_owner : "");
  }
  // StatusNotifierHostRegistered and StatusNotifierHostUnregistered: whether
  // a host is left is read again.
  static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* member, GVariant*, gpointer data) {
    auto* self = static_cast<SniTrayIcon*>(data);
    if (g_strcmp0(member, "StatusNotifierHostRegistered") != 0 &&
        g_strcmp0(member, "StatusNotifierHostUnregistered") != 0) {
      return;
    }
    // The subscription names no sender, so the sender is checked here. Signals count only from the
    // current owner, and only after that owner has accepted the registration; registered_epoch_
    // matches epoch_ only in that case.
    if (self->registered_epoch_ != self->epoch_ || !self->watcher_owner_ ||
        self->watcher_owner_->empty() || g_strcmp0(sender, self->watcher_owner_->c_str()) != 0) {
      return;
    }
    self->read_host(self->epoch_);
  }

  const std::string id_;
  const std::string title_;
  const TrayImage icon_;
  const bool item_is_menu_;
  const TrayMenuHandler on_menu_;
  TaskRunner& main_loop_;

  // The icon's own context. Exported objects, signal subscriptions and asynchronous replies are
  // all delivered here, and only the icon's thread runs it.
  std::unique_ptr<GMainContext, ContextDeleter> context_;
  std::thread thread_;
  // Empty until start() connects. The destructor closes the connection by resetting it.
  std::optional<DBusPrivateConnection> bus_;
  NodeInfoPtr item_info_;
  NodeInfoPtr menu_info_;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watcher_subscription_ = 0;
  guint host_subscription_ = 0;
  // The name requested in start(). It is sent to the watcher at registration and matched against
  // the watcher's item list in ask_items.
  std::string bus_name_;
  // Shared by every asynchronous call. The destructor cancels it once, which ends them all.
  const GRef<GCancellable> cancellable_ = GRef<GCancellable>::adopt(g_cancellable_new());
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};  // start() has answered

  // The icon's thread only.
  int pending_ = 0;  // watcher calls under way
  // The watcher's owner as last known (none yet: not asked); its number
  // moves on with each owner, so an answer of an earlier one is passed over.
  std::optional<std::string> watcher_owner_;
  // Starts at 0, and the first owner makes it 1. registered_epoch_ therefore matches no owner
  // until a registration succeeds.
  uint64_t epoch_ = 0;
  uint64_t registered_epoch_ = 0;  // the owner that took the icon

  mutable std::mutex shown_mu_;  // guards shown_, settled_
  // start() waits on it for the first answer, and set_shown notifies it.
  std::condition_variable settled_cv_;
  // What showing() returns before any watcher has answered.
  Status shown_ = Unavailable("the StatusNotifierWatcher has not answered yet");
  bool settled_ = false;  // the first watcher's answer (or its absence) is known

  mutable std::mutex
      mu_;  // guards tooltip_, menu_, dbus_ids_, known_ids_, next_dbus_id_, revision_
  std::string tooltip_;
  TrayMenu menu_;
  std::vector<int32_t> dbus_ids_;  // parallel to menu_
  // Maps each item key (or separator key) to the dbusmenu id it was first given.
  std::map<std::string, int32_t> known_ids_;
  int32_t next_dbus_id_ = 1;  // 0 is the root
  // Bumped only when the menu's shape changes. It is sent with GetLayout and LayoutUpdated.
  uint32_t revision_ = 1;
};

Status SniTrayIcon::call_bus(const char* name, const char* path, const char* interface,
                             const char* method, GVariant* args, const char* reply_type,
                             VariantRef* reply, const DBusWait& wait) const {
  // auto_start off: a peer that is not running is not started by the bus just to answer.
  Result<DBusReply> answer = bus_->call({.destination = name,
                                         .path = path,
                                         .interface = interface,
                                         .method = method,
                                         .args = args,
                                         .reply_type = reply_type,
                                         .auto_start = false},
                                        wait);
  if (!answer.ok()) {
    // A silent peer keeps its own code: the caller tells it from a refusal.
    if (answer.status().code() == StatusCode::kDeadlineExceeded) return answer.status();
    // Any other failure, including a D-Bus error reply, becomes Unavailable carrying the bus's
    // error text.
    return Unavailable(answer.error());
  }
  // release() hands the reply's reference over, and adopt takes it without adding one.
  if (reply != nullptr) *reply = VariantRef::adopt(std::move(answer).value().release());
  return Status::Ok();
}

// Why a watcher that was asked did not say `what`: it was silent for the
// tray's limit, there is none, or the error it answered.
Status watcher_failure(const GError* error, const std::string& what) {
  // GDBus reports a call that outlived its timeout as G_IO_ERROR_TIMED_OUT, and
  // read_watcher_property builds the same error itself when no time is left.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return Unavailable("the StatusNotifierWatcher did not answer within " +
                       std::to_string(kCallLimitMs) + " ms");
  }
  // Both of these remote errors mean that nobody owns the watcher's name.
  if (g_dbus_error_is_remote_error(error)) {
    GChars name(g_dbus_error_get_remote_error(error));
    if (g_strcmp0(name.get(), "org.freedesktop.DBus.Error.NameHasNoOwner") == 0 ||
        g_strcmp0(name.get(), "org.freedesktop.DBus.Error.ServiceUnknown") == 0) {
      return Unavailable(kNoWatcher);
    }
  }
  // error must not be null. For example, with what = "which icons it holds", the message reads
  // "...did not say which icons it holds: " followed by GIO's message.
  return Unavailable("the StatusNotifierWatcher did not say " + what + ": " + error->message);
}

// Asked on the main loop (a window's close), where commands are answered
// too: the watcher is asked from the icon's thread and nothing waits for it,
// for a stopped watcher held the main loop for the whole limit at each ask.
void SniTrayIcon::ask_showing(ShowingAnswer answer) {
  // The deadline is fixed here, so both reads together get no more than kCallLimitMs.
  auto ask = std::make_shared<ShowingAsk>(
      ShowingAsk{std::move(answer),
                 std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallLimitMs)});
  // If the icon starts stopping before the task runs, the task is dropped and `answer` is never
  // called.
  on_icon_thread([this, ask] { ask_host(ask); });
}

void SniTrayIcon::ask_host(std::shared_ptr<ShowingAsk> ask) {
  read_watcher_property(
      "IsStatusNotifierHostRegistered", ask->deadline,
      [this, ask](GVariant* value, const GError* error) {
        if (value == nullptr) {
          return tell(*ask, watcher_failure(error, "whether a host is registered"));
        }
        // A reply that is not a boolean is treated the same as false.
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(value)) {
          return tell(*ask, Unavailable(kNoHost));
        }
        // The item list is read only once a host is known to be present.
        ask_items(ask);
      });
}

// A watcher lists an item by the name it registered with, alone or followed
// by its object path. One that does not list its items is taken at its word
// about the host; one that goes silent is not.
void SniTrayIcon::ask_items(std::shared_ptr<ShowingAsk> ask) {
  read_watcher_property("RegisteredStatusNotifierItems", ask->deadline,
                        [this, ask](GVariant* value, const GError* error) {
                          if (value == nullptr) {
                            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                              return tell(*ask, watcher_failure(error, "which icons it holds"));
                            }
                            return tell(*ask, Status::Ok());
                          }
                          if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
                            return tell(*ask, Status::Ok());
                          }
                          // For example, "org.kde.StatusNotifierItem-1234-1/StatusNotifierItem"
                          // matches bus_name_ "org.kde.StatusNotifierItem-1234-1". Other names
                          // that merely begin with that text do not match, because a "/" must
                          // follow.
                          for (const std::string& item : string_list(value)) {
                            if (item == bus_name_ || item.rfind(bus_name_ + "/", 0) == 0) {
                              return tell(*ask, Status::Ok());
                            }
                          }
                          tell(*ask, Unavailable(kNotHeld));
                        });
}

void SniTrayIcon::tell(const ShowingAsk& ask, Status shown) {
  // The answer is copied, not moved, because the ShowingAsk is shared by both reads. It runs on
  // the main loop.
  main_loop_.post([answer = ask.answer, shown = std::move(shown)] { answer(shown); });
}

void SniTrayIcon::read_watcher_property(const char* name,
                                        std::chrono::steady_clock::time_point deadline,
                                        CallDone done) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // If the first read used up the deadline, the second read is never sent. Its timeout is reported
  // right away, so watcher_failure gives the same "did not answer" text.
  if (left.count() <= 0) {
    GErrorPtr late;
    g_set_error(late.out(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no time left");
    return done(nullptr, *late.out());
  }
  call_async(
      kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, name), "(v)",
      [done = std::move(done)](GVariant* reply, const GError* error) {
        if (reply == nullptr) return done(nullptr, error);
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        VariantRef value = VariantRef::adopt(boxed);
        done(value.get(), nullptr);
      },
      static_cast<int>(left.count()));
}

void SniTrayIcon::on_icon_thread(std::function<void()> work) {
  struct Work {
    SniTrayIcon* self;
    std::function<void()> run;
  };
  // An idle source on context_ runs the work on the icon's thread. The destroy notify frees Work
  // once the source has been removed.
  GSource* now = g_idle_source_new();
  g_source_set_callback(
      now,
      [](gpointer data) -> gboolean {
        Work& work = *static_cast<Work*>(data);
        // stopping_ is checked when the work runs, not when it is posted.
        if (!work.self->stopping_.load()) work.run();
        return G_SOURCE_REMOVE;
      },
      new Work{this, std::move(work)}, [](gpointer data) { delete static_cast<Work*>(data); });
  g_source_attach(now, context_.get());
  g_source_unref(now);
}

Status SniTrayIcon::start(const std::optional<std::string>& bus_address) {
  std::string address;
  // A given address is used as is; otherwise GIO looks up the session bus's address.
  if (bus_address) {
    address = *bus_address;
  } else {
    GErrorPtr error;
    GChars found(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (found.null()) return Unavailable(std::string("no D-Bus session bus: ") + error.message());
    address = found.get();
  }
  // GDBus's own connection, made with no limit, held the start on the main
  // thread for good on a session bus that takes connections and never
  // answers, and a quit with it: the connection and the first calls now
  // share one limit, after which the program goes on without a tray.
  const DBusWait wait = DBusWait::within(kStartLimit);
  Result<DBusPrivateConnection> bus = DBusPrivateConnection::connect(address, wait);
  if (!bus.ok()) {
    // A timeout gets its own message; any other failure keeps the connection's error text.
    const std::string why =
        bus.status().code() == StatusCode::kDeadlineExceeded
            ? "the session bus did not answer within " + std::to_string(kStartLimit.count()) + " ms"
            : bus.error();
    return Unavailable("cannot connect to the D-Bus session bus: " + why);
  }
  bus_.emplace(std::move(bus).value());

  item_info_.reset(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  menu_info_.reset(g_dbus_node_info_new_for_xml(kMenuXml, nullptr));
  if (!item_info_ || !menu_info_) return Error("tray: bad interface description");

  // Calls and signals are delivered to the icon's own context, run by its thread.
  GErrorPtr error;
  // Registration and subscription are made with context_ pushed as the thread-default context.
  // GDBus delivers their callbacks to the context that was thread-default when each was set up, so
  // they arrive on the icon's thread.
  context_.reset(g_main_context_new());
  g_main_context_push_thread_default(context_.get());
  static const GDBusInterfaceVTable kItemVtable = {
      &SniTrayIcon::on_item_call, &SniTrayIcon::on_item_get, nullptr, {}};
  static const GDBusInterfaceVTable kMenuVtable = {
      &SniTrayIcon::on_menu_call, &SniTrayIcon::on_menu_get, nullptr, {}};
  // The menu is registered only if the item was, and the subscriptions only if both were. error
  // therefore records just the first failure.
  item_registration_ = g_dbus_connection_register_object(
      connection(), kItemPath, item_info_->interfaces[0], &kItemVtable, this, nullptr, error.out());
  if (item_registration_ != 0) {
    menu_registration_ =
        g_dbus_connection_register_object(connection(), kMenuPath, menu_info_->interfaces[0],
                                          &kMenuVtable, this, nullptr, error.out());
  }
  if (menu_registration_ != 0) {
    // GDBus takes the private connection for one to a peer: the
    // subscriptions name no sender, and the bus is asked for the signals
    // below.
    watcher_subscription_ = g_dbus_connection_signal_subscribe(
        connection(), nullptr, "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, &SniTrayIcon::on_watcher_owner, this, nullptr);
    host_subscription_ = g_dbus_connection_signal_subscribe(
        connection(), nullptr, kWatcherInterface, nullptr, kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &SniTrayIcon::on_watcher_signal, this, nullptr);
  }
  // Popped on both paths, so the main thread's default context is restored. On failure, the
  // destructor unregisters whatever was registered.
  g_main_context_pop_thread_default(context_.get());
  if (menu_registration_ == 0) {
    return Error(std::string("tray: cannot export the icon: ") + error.message());
  }
  // Runs until the icon goes and its last watcher call has ended.
  thread_ = start_named_thread("tray-icon", [this, context = context_.get()] {
    // Pushing the context here makes the replies to call_async, which is issued from this thread,
    // arrive on this same loop.
    g_main_context_push_thread_default(context);
    while (!stopping_.load() || pending_ > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  });

  for (const char* rule : {kWatcherOwnerRule, kWatcherSignalsRule}) {
    Status watched =
        call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "AddMatch", g_variant_new("(s)", rule), nullptr, nullptr, wait);
    if (!watched.ok()) return Unavailable("tray: cannot watch the tray host: " + watched.message());
  }

  // Counts icons across the whole process, so two icons in one process get distinct names ending
  // in "-1" and "-2".
  static std::atomic<int> instances{0};
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
              std::to_string(++instances);
  VariantRef owned;
  Status requested = call_bus(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), "(u)", &owned, wait);
  if (!requested.ok())
    return Unavailable("tray: cannot own " + bus_name_ + ": " + requested.message());
  guint32 result = 0;
  g_variant_get(owned.get(), "(u)", &result);
  // In the D-Bus standard, 1 means this connection became the primary owner. Any other answer
  // means the name could not be taken.
  if (result != 1) return Unavailable("tray: cannot own " + bus_name_);

  // A tray host that starts later, or comes back, is told of the icon by
  // the watch above, as desktop tray items are: without a host now the icon
  // waits for one, where it used to be given up for the run. The first
  // answer is waited for within what is left of the limit.
  GSource* ask = g_idle_source_new();
  // Queued to the icon's thread, because pending_, epoch_ and watcher_owner_ are touched only
  // there.
  g_source_set_callback(
      ask,
      [](gpointer self) -> gboolean {
        static_cast<SniTrayIcon*>(self)->look_for_watcher();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(ask, context_.get());
  g_source_unref(ask);
  {
    std::unique_lock lock(shown_mu_);
    // The predicate also covers an answer given before the wait began. On timeout, shown_ keeps
    // the timeout message until a later answer replaces it.
    if (!settled_cv_.wait_until(lock, wait.deadline, [this] { return settled_; })) {
      shown_ = Unavailable("the StatusNotifierWatcher had not taken the icon within " +
                           std::to_string(kStartLimit.count()) + " ms");
    }
  }
  // Set only after the wait, so set_shown logs nothing for the first answer; start()'s caller
  // reports that itself.
  started_.store(true);
  // Returns Ok even when no watcher has taken the icon; showing() tells whether it is shown.
  return Status::Ok();
}

void SniTrayIcon::call_async(const char* name, const char* path, const char* interface,
                             const char* method, GVariant* args, const char* reply_type,
                             CallDone done, int limit_ms) {
  struct Pending {
    SniTrayIcon* self;
    CallDone done;
  };
  if (stopping_.load()) {
    // The floating args are sunk and dropped so they are not leaked. done never runs.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  ++pending_;
  // Replies come back to the context that was thread-default when this call was made, which is the
  // icon's context.
  g_dbus_connection_call(
      connection(), name, path, interface, method, args,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      limit_ms, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owning Pending here frees it however the call ended, including by cancellation.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        VariantRef reply = VariantRef::adopt(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        SniTrayIcon& self = *pending->self;
        // Decremented before done runs, so the loop's exit test sees the call as finished.
        --self.pending_;
        // Once the icon is stopping, done is skipped, so a cancellation never reaches it. error is
        // freed after done returns, so done must not keep it.
        if (!self.stopping_.load()) pending->done(reply.get(), error);
        if (error != nullptr) g_error_free(error);
      },
      new Pending{this, std::move(done)});
}

void SniTrayIcon::look_for_watcher() {
  call_async("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetNameOwner", g_variant_new("(s)", kWatcherName), "(s)",
             [this](GVariant* reply, const GError* error) {
               if (reply != nullptr) {
                 const gchar* owner = nullptr;
                 g_variant_get(reply, "(&s)", &owner);
                 watcher_changed(owner);
               } else if (g_dbus_error_is_remote_error(error)) {
                 watcher_changed("");  // the name has no owner
               } else {
                 set_shown(Unavailable(std::string("the session bus did not say whether a "
                                                   "StatusNotifierWatcher runs: ") +
                                       error->message));
               }
             });
}

void SniTrayIcon::watcher_changed(const std::string& owner) {
  // If NameOwnerChanged names the owner that GetNameOwner already gave, nothing is repeated.
  // nullopt differs from "", so a first empty answer still counts.
  if (watcher_owner_ == owner) return;
  watcher_owner_ = owner;
  // Bumping the epoch voids every reply and pending retry that belongs to an earlier owner.
  const uint64_t epoch = ++epoch_;
  if (owner.empty()) return set_shown(Unavailable(kNoWatcher));
  register_item(epoch);
}

void SniTrayIcon::register_item(uint64_t epoch, int attempt) {
  call_async(
      kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr,
      [this, epoch, attempt](GVariant* reply, const GError* error) {
        // The answer comes from an owner that has since gone or changed.
        if (epoch != epoch_) return;
        if (reply != nullptr) {
          // Lets on_watcher_signal accept this owner's host signals from now on.
          registered_epoch_ = epoch;
          return read_host(epoch);
        }
        // A silent watcher is not asked again; only a refusal is retried.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
          return set_shown(Unavailable("the StatusNotifierWatcher did not answer within " +
                                       std::to_string(kCallLimitMs) + " ms"));
        }
        // Registered once, a panel that came back before it served its
        // watcher never showed the icon: a refusal is asked again a few
        // times, as long as the same watcher holds the name.
        if (attempt + 1 < kRegisterAttempts) {
          struct Retry {
            SniTrayIcon* self;
            uint64_t epoch;
            int attempt;
          };
          // The delay uses the attempt that failed, so the retry after attempt 0 waits 100 ms.
          // Attempt 5 is the last call, and its refusal is final.
          GSource* later = g_timeout_source_new(kFirstRetryMs << attempt);
          g_source_set_callback(
              later,
              [](gpointer data) -> gboolean {
                const Retry& retry = *static_cast<Retry*>(data);
                // The retry is dropped if the icon is stopping or the watcher's owner changed
                // while it waited.
                if (!retry.self->stopping_.load() && retry.epoch == retry.self->epoch_) {
                  retry.self->register_item(retry.epoch, retry.attempt);
                }
                return G_SOURCE_REMOVE;
              },
              new Retry{this, epoch, attempt + 1},
              [](gpointer data) { delete static_cast<Retry*>(data); });
          g_source_attach(later, context_.get());
          g_source_unref(later);
          return;
        }
        set_shown(Unavailable(std::string("the StatusNotifierWatcher refused the tray icon: ") +
                              error->message));
      });
}

void SniTrayIcon::read_host(uint64_t epoch) {
  call_async(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), "(v)",
             [this, epoch](GVariant* reply, const GError* error) {
               if (epoch != epoch_) return;
               if (reply == nullptr) {
                 // Any failure to read the property, a timeout included, is reported as not shown.
                 return set_shown(Unavailable(
                     std::string("the StatusNotifierWatcher did not say whether a host is "
                                 "registered: ") +
                     error->message));
               }
               GVariant* boxed = nullptr;
               g_variant_get(reply, "(v)", &boxed);
               VariantRef value = VariantRef::adopt(boxed);
               // A value that is not a boolean counts as no host.
               const bool host = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                                 g_variant_get_boolean(value.get());
               set_shown(host ? Status::Ok() : Unavailable(kNoHost));
             });
}

void SniTrayIcon::set_shown(Status shown) {
  // Once stopping, nobody waits for the status any more and nothing is logged.
  if (stopping_.load()) return;
  bool was_shown = false;
  {
    std::lock_guard lock(shown_mu_);
    // The previous state is kept so that only changes between shown and not shown get logged.
    was_shown = shown_.ok();
    shown_ = shown;
    settled_ = true;
  }
  // Notified after the lock is released, so the woken start() can take it at once.
  settled_cv_.notify_all();
  // What the start found is the caller's to tell; later changes are told here.
  if (!started_.load() || was_shown == shown.ok()) return;
  if (shown.ok()) {
    logging::log_info(logging::kRootTarget, "Tray icon shown: a tray host started");
  } else {
    logging::log_info(logging::kRootTarget, "Tray icon not shown: " + shown.message() +
                                                "; it shows when a tray host starts");
  }
}

// Runs on the icon's thread through on_item_get. Of all these properties, only ToolTip reads state
// that can change, and it reads it through snapshot().
GVariant* SniTrayIcon::item_property(const char* name, GError** error) const {
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(id_.c_str());
  if (n == "Title") return g_variant_new_string(title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" ||
      n == "AttentionIconName" || n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "IconPixmap") return pixmaps(icon_);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") {
    const std::string tooltip = snapshot().tooltip;
    // Per the StatusNotifierItem ToolTip layout of icon name, pixmaps, title and description, only
    // the title carries the tooltip text.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(item_is_menu_);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return nullptr;
}

GVariant* SniTrayIcon::item_properties(const TrayMenuItem& item,
                                       const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // A separator gets only type and visible; an item gets label, enabled and visible. The result is
  // a floating a{sv}.
  if (item.kind == TrayMenuItem::Kind::kSeparator) {
    if (wanted(names, "type")) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    }
  } else {
    if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(escape_mnemonic(item.label).c_str()));
    }
    if (wanted(names, "enabled")) {
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    }
  }
  if (wanted(names, "visible")) {
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

GVariant* SniTrayIcon::root_properties(const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // The root's submenu display tells the host to show the items below it.
  if (wanted(names, "children-display")) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&props);
}

GVariant* SniTrayIcon::layout(const Snapshot& s, int32_t parent, int32_t depth,
                              const std::vector<std::string>& names, bool* found) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The menu is flat. The root (id 0) holds every item, and no item has children of its own.
  if (parent == 0) {
    *found = true;
    // Depth 0 asks for the root alone; any other depth, -1 included, lists the items. With two
    // items and GetLayout(0, -1, []), for example, the answer is (0, {children-display}, [(1,
    // {...}, []), (2, {...}, [])]).
    if (depth != 0) {
      for (size_t i = 0; i < s.menu.size(); ++i) {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
        GVariant* child =
            g_variant_new("(i@a{sv}@av)", s.dbus_ids[i], item_properties(s.menu[i], names),
                          g_variant_builder_end(&none));
        g_variant_builder_add(&children, "v", child);
      }
    }
    return g_variant_new("(i@a{sv}@av)", 0, root_properties(names),
                         g_variant_builder_end(&children));
  }
  // An item asked for as parent comes back alone, with an empty child list.
  for (size_t i = 0; i < s.menu.size(); ++i) {
    if (s.dbus_ids[i] != parent) continue;
    *found = true;
    return g_variant_new("(i@a{sv}@av)", parent, item_properties(s.menu[i], names),
                         g_variant_builder_end(&children));
  }
  *found = false;
  // The builder is cleared so that nothing is leaked for an unknown parent.
  g_variant_builder_clear(&children);
  return nullptr;
}

void SniTrayIcon::menu_call(const char* method, GVariant* params,
                            GDBusMethodInvocation* invocation) {
  const std::string m = method;
  // One snapshot serves the whole answer, so the revision and the tree always agree.
  const Snapshot s = snapshot();
  auto index_of = [&s](int32_t dbus_id) -> int {
    for (size_t i = 0; i < s.dbus_ids.size(); ++i) {
      if (s.dbus_ids[i] == dbus_id) return static_cast<int>(i);
    }
    return -1;
  };
  auto unknown = [invocation](int32_t dbus_id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "unknown menu item %d", dbus_id);
  };

  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names_v = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
    // "@as" hands out a reference of its own, which names_ref releases at the end of this branch,
    // after string_list has copied the names.
    VariantRef names_ref = VariantRef::adopt(names_v);
    bool found = false;
    GVariant* tree = layout(s, parent, depth, string_list(names_v), &found);
    if (!found) return unknown(parent);
    // The floating tree is consumed by the reply tuple.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", s.revision, tree));
  } else if (m == "GetGroupProperties") {
    GVariant* ids_v = nullptr;
    GVariant* names_v = nullptr;
    g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
    VariantRef ids_ref = VariantRef::adopt(ids_v);
    VariantRef names_ref = VariantRef::adopt(names_v);
    const std::vector<std::string> names = string_list(names_v);
    std::vector<int32_t> ids;
    GVariantIter iter;
    g_variant_iter_init(&iter, ids_v);
    gint32 one = 0;
    while (g_variant_iter_next(&iter, "i", &one)) ids.push_back(one);
    // An empty id list means every item; the root is included only when asked for. Unknown ids are
    // skipped silently.
    if (ids.empty()) ids = s.dbus_ids;
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (int32_t dbus_id : ids) {
      if (dbus_id == 0) {
        g_variant_builder_add(&out, "(i@a{sv})", 0, root_properties(names));
      } else if (int i = index_of(dbus_id); i >= 0) {
        g_variant_builder_add(&out, "(i@a{sv})", dbus_id, item_properties(s.menu[i], names));
      }
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 dbus_id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &dbus_id, &name);
    const int i = index_of(dbus_id);
    // sink takes the floating dictionary. For an unknown id the dictionary stays null, and the
    // call below returns an error.
    VariantRef props = VariantRef::sink(dbus_id == 0 ? root_properties({name})
                                        : i >= 0     ? item_properties(s.menu[i], {name})
                                                     : nullptr);
    // Asking for a property the node does not have yields null; a normal item asked for "type" is
    // one example. lookup returns a reference this code owns, released after the reply wraps it.
    GVariant* value = props ? g_variant_lookup_value(props.get(), name, nullptr) : nullptr;
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on menu item %d", name, dbus_id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 dbus_id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // "v" hands out its own reference to the event data, which data_ref releases.
    g_variant_get(params, "(i&svu)", &dbus_id, &event, &data, &timestamp);
    VariantRef data_ref = VariantRef::adopt(data);
    // The root id 0 is accepted, but clicked(0) matches no item and does nothing.
    if (dbus_id != 0 && index_of(dbus_id) < 0) return unknown(dbus_id);
    // Only "clicked" acts; other events, such as hovering, are simply acknowledged.
    if (g_strcmp0(event, "clicked") == 0) clicked(dbus_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 dbus_id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &dbus_id, &event, &data, &timestamp)) {
      // Each event's data is released at once, because it is never read.
      g_variant_unref(data);
      // Unknown ids are returned in idErrors, while the other events in the group are still
      // handled.
      if (dbus_id != 0 && index_of(dbus_id) < 0) {
        g_variant_builder_add(&errors, "i", dbus_id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked(dbus_id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  } else if (m == "AboutToShow") {
    // The layout is always current, so the host is told that no update is needed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

void SniTrayIcon::clicked(int32_t dbus_id) {
  std::string item_id;
  {
    std::lock_guard lock(mu_);
    // The live menu is read under mu_ instead of a snapshot, so a menu replaced after the host's
    // last layout is the one that decides.
    for (size_t i = 0; i < menu_.size(); ++i) {
      // A disabled item or a separator cannot be chosen, whatever the host sends.
      if (dbus_ids_[i] == dbus_id && menu_[i].kind == TrayMenuItem::Kind::kItem &&
          menu_[i].enabled) {
        item_id = menu_[i].id;
      }
    }
  }
  // An empty item_id means no enabled item matched.
  if (item_id.empty() || !on_menu_) return;
  // The handler is copied into the task and runs on the main loop, never on the icon's thread.
  main_loop_.post([handler = on_menu_, item_id] { handler(item_id); });
}

Status SniTrayIcon::set_menu(TrayMenu menu) {
  KAVRO_RETURN_IF_ERROR(check_tray_menu(menu));
  bool same_shape = false;
  uint32_t revision = 0;
  std::vector<std::pair<int32_t, TrayMenuItem>> changed;
  {
    std::lock_guard lock(mu_);
    // Same shape means the same kinds and ids in the same order. Relabeling an item, for example,
    // keeps the shape; inserting one changes it.
    same_shape = menu.size() == menu_.size();
    for (size_t i = 0; same_shape && i < menu.size(); ++i) {
      same_shape = menu[i].kind == menu_[i].kind && menu[i].id == menu_[i].id;
    }
    if (same_shape) {
      for (size_t i = 0; i < menu.size(); ++i) {
        // dbus_ids_ is still indexed by the old menu here. With the shape unchanged, assign_menu
        // gives every item back the same id.
        if (!(menu[i] == menu_[i])) changed.emplace_back(dbus_ids_[i], menu[i]);
      }
    } else {
      // A new shape bumps the revision, and the host is told to fetch the whole layout again.
      ++revision_;
    }
    revision = revision_;
    // The new menu is stored even if the signal below cannot be sent.
    assign_menu(std::move(menu));
  }
  GErrorPtr error;
  gboolean sent = TRUE;
  if (!same_shape) {
    // A null destination broadcasts the signal. Parent 0 marks the whole menu, from the root, as
    // changed.
    sent = g_dbus_connection_emit_signal(connection(), nullptr, kMenuPath, kMenuInterface,
                                         "LayoutUpdated", g_variant_new("(ui)", revision, 0),
                                         error.out());
  } else if (!changed.empty()) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& [dbus_id, item] : changed) {
      // Each changed item is sent with every property, since {} means all of them. The list of
      // removed properties stays empty.
      g_variant_builder_add(&updated, "(i@a{sv})", dbus_id, item_properties(item, {}));
    }
    sent = g_dbus_connection_emit_signal(
        connection(), nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
        g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                      g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
        error.out());
  }
  if (!sent) return Unavailable(std::string("tray: cannot update the menu: ") + error.message());
  return Status::Ok();
}

Status SniTrayIcon::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(mu_);
    // An unchanged tooltip sends no signal.
    if (tooltip_ == tooltip) return Status::Ok();
    tooltip_ = std::move(tooltip);
  }
  GErrorPtr error;
  // NewToolTip carries no data; the host then reads the ToolTip property, which item_property
  // answers from the current snapshot.
  if (!g_dbus_connection_emit_signal(connection(), nullptr, kItemPath, kItemInterface, "NewToolTip",
                                     nullptr, error.out())) {
    return Unavailable(std::string("tray: cannot update the tooltip: ") + error.message());
  }
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_sni_tray(TrayIconOptions options, TaskRunner& main_loop,
                                                  std::optional<std::string> bus_address) {
  // The menu is checked before the icon is built, because the constructor stores it without
  // checking.
  KAVRO_RETURN_IF_ERROR(check_tray_menu(options.menu));
  auto icon = std::make_unique<SniTrayIcon>(std::move(options), main_loop);
  // On failure, the icon's destructor drops whatever start() had already set up.
  KAVRO_RETURN_IF_ERROR(icon->start(bus_address));
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace kavro::framework
