// testing/fake_desktop_inhibitor.cpp
#include "testing/fake_desktop_inhibitor.h"

#include <mutex>
#include <set>

#include "testing/dbus_bus_thread.h"

namespace kavro::testing {
namespace {

constexpr char kGnomeSessionXml[] = R"xml(<node><interface name="org.gnome.SessionManager">
<method name="Inhibit">
<arg name="app_id" type="s" direction="in"/><arg name="toplevel_xid" type="u" direction="in"/>
<arg name="reason" type="s" direction="in"/><arg name="flags" type="u" direction="in"/>
<arg name="inhibit_cookie" type="u" direction="out"/>
</method>
<method name="Uninhibit"><arg name="inhibit_cookie" type="u" direction="in"/></method>
</interface></node>)xml";

constexpr char kPowerManagementXml[] = R"xml(<node><interface
name="org.freedesktop.PowerManagement.Inhibit">
<method name="Inhibit">
<arg name="application" type="s" direction="in"/><arg name="reason" type="s" direction="in"/>
<arg name="cookie" type="u" direction="out"/>
</method>
<method name="UnInhibit"><arg name="cookie" type="u" direction="in"/></method>
</interface></node>)xml";

struct ServiceFacts {
  const char* name;
  const char* path;
  const char* xml;
};

ServiceFacts facts_of(FakeDesktopInhibitor::Service service) {
  if (service == FakeDesktopInhibitor::kGnomeSession) {
    return {"org.gnome.SessionManager", "/org/gnome/SessionManager", kGnomeSessionXml};
  }
  return {"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
          kPowerManagementXml};
}

}  // namespace

struct FakeDesktopInhibitor::Impl {
  mutable std::mutex mu;  // guards the members below but bus
  std::vector<Inhibition> inhibitions;  // cookie n is inhibitions[n - 1]
  std::vector<std::string> holders;     // the client of each inhibition
  std::set<std::string> gone;           // clients that left the bus
  bool holding = false;
  struct Held {
    Inhibition taken;
    GDBusMethodInvocation* invocation;
  };
  std::vector<Held> held;
  BusThread bus;  // last: its thread ends before the rest goes away

  ~Impl() {
    for (Held& h : held) g_object_unref(h.invocation);
  }

  // Hands out an inhibition and answers its cookie.
  void grant(Inhibition taken, GDBusMethodInvocation* invocation) {
    const std::string client = g_dbus_method_invocation_get_sender(invocation);
    guint32 cookie = 0;
    {
      std::lock_guard lock(mu);
      taken.left_holding = gone.count(client) > 0;
      inhibitions.push_back(taken);
      holders.push_back(client);
      cookie = static_cast<guint32>(inhibitions.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* signal, GVariant* params, gpointer data) {
    if (std::string(signal) != "NameOwnerChanged") return;
    auto* self = static_cast<Impl*>(data);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (name[0] != ':' || new_owner[0] != '\0') return;
    std::lock_guard lock(self->mu);
    self->gone.insert(name);
    for (size_t i = 0; i < self->inhibitions.size(); ++i) {
      if (self->holders[i] == name && !self->inhibitions[i].released) {
        self->inhibitions[i].left_holding = true;
      }
    }
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    if (name == "Inhibit") {
      Inhibition taken;
      if (g_variant_is_of_type(params, G_VARIANT_TYPE("(susu)"))) {
        const gchar *app = nullptr, *reason = nullptr;
        guint32 window = 0;
        g_variant_get(params, "(&su&su)", &app, &window, &reason, &taken.flags);
        taken.app = app;
        taken.reason = reason;
        // gnome-session's own refusals.
        const char* refusal = taken.app.empty()      ? "Application ID not specified"
                              : taken.reason.empty() ? "Reason not specified"
                              : taken.flags == 0     ? "Invalid inhibit flags"
                                                     : nullptr;
        if (refusal) {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.gnome.SessionManager.GeneralError", refusal);
          return;
        }
      } else {
        const gchar *app = nullptr, *reason = nullptr;
        g_variant_get(params, "(&s&s)", &app, &reason);
        taken.app = app;
        taken.reason = reason;
      }
      {
        std::lock_guard lock(self->mu);
        if (self->holding) {
          self->held.push_back({taken, invocation});
          return;
        }
      }
      self->grant(taken, invocation);
      return;
    }
    guint32 cookie = 0;
    g_variant_get(params, "(u)", &cookie);
    std::lock_guard lock(self->mu);
    if (cookie >= 1 && cookie <= self->inhibitions.size()) {
      self->inhibitions[cookie - 1].released = true;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

FakeDesktopInhibitor::FakeDesktopInhibitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeDesktopInhibitor::~FakeDesktopInhibitor() = default;

Result<std::unique_ptr<FakeDesktopInhibitor>> FakeDesktopInhibitor::start(
    const std::string& bus_address, Service service) {
  const ServiceFacts facts = facts_of(service);
  auto impl = std::make_unique<Impl>();
  KAVRO_RETURN_IF_ERROR(impl->bus.connect(bus_address));
  static const GDBusInterfaceVTable kVtable = {&Impl::on_call, nullptr, nullptr, {}};
  KAVRO_RETURN_IF_ERROR(impl->bus.export_object(facts.path, facts.xml, &kVtable, impl.get()));
  impl->bus.subscribe("org.freedesktop.DBus", &Impl::on_owner_changed, impl.get());
  impl->bus.run();
  KAVRO_RETURN_IF_ERROR(impl->bus.own(facts.name));
  return std::unique_ptr<FakeDesktopInhibitor>(new FakeDesktopInhibitor(std::move(impl)));
}

std::vector<FakeDesktopInhibitor::Inhibition> FakeDesktopInhibitor::inhibitions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inhibitions;
}

}  // namespace kavro::testing

namespace kavro::testing {

void FakeDesktopInhibitor::hold_answers() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

size_t FakeDesktopInhibitor::held_calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held.size();
}

void FakeDesktopInhibitor::answer_held() {
  std::vector<Impl::Held> held;
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
    held.swap(impl_->held);
  }
  for (Impl::Held& h : held) impl_->grant(h.taken, h.invocation);
}

}  // namespace kavro::testing
