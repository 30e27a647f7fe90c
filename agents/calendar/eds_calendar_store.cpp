// agents/calendar/eds_calendar_store.cpp
// The one file of the program that calls libecal, through the functions of
// ecal_library.h.
#include "agents/calendar/eds_calendar_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "agents/calendar/calendar_ics.h"
#include "agents/calendar/ecal_library.h"
#include "agents/calendar/glib_handles.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/uuid.h"

namespace kavro::agents::calendar {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using SourceList = std::unique_ptr<GList, GListFree>;

std::string text_of(const gchar* text) { return text != nullptr ? text : ""; }

std::string message_of(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// What a failure to reach the service says about access: the bus's policy
// refusing us is a restriction, the service refusing us a denial.
AuthStatus access_of(const EcalLibrary& ecal, const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    return AuthStatus::kRestricted;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
      g_error_matches(error, ecal.e_client_error_quark(), E_CLIENT_ERROR_PERMISSION_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED)) {
    return AuthStatus::kDenied;
  }
  return AuthStatus::kNotDetermined;
}

}  // namespace

struct EdsCalendarStore::Impl {
  explicit Impl(const Clock& clock) : clock(clock), context(g_main_context_new()) {}
  ~Impl() {
    {
      ContextScope scope(context);
      clients.clear();
      registry.reset();
      // Signals queued for this store run out here, on the thread that used it.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_unref(context);
  }

  // The source registry, made on first use; its failure is kept (in
  // `unloaded` when the library itself cannot be had).
  ESourceRegistry* reach() {
    if (!tried) {
      tried = true;
      Result<const EcalLibrary*> library = ecal_library();
      if (!library.ok()) {
        unloaded = library.error();
        return nullptr;
      }
      ecal = *library;
      GError* error = nullptr;
      registry.reset(ecal->e_source_registry_new_sync(nullptr, &error));
      if (!registry) failure.reset(error);
    }
    return registry.get();
  }

  // Why reach() failed, for a message.
  std::string failure_text() const {
    return unloaded.empty() ? message_of(failure.get()) : unloaded;
  }
  AuthStatus failure_access() const {
    return ecal != nullptr ? access_of(*ecal, failure.get()) : AuthStatus::kNotDetermined;
  }

  // An enabled calendar source by UID; none otherwise.
  GRef<ESource> calendar_source(const std::string& uid) {
    GRef<ESource> source(ecal->e_source_registry_ref_source(registry.get(), uid.c_str()));
    if (!source || !ecal->e_source_has_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR) ||
        !ecal->e_source_registry_check_enabled(registry.get(), source.get())) {
      return nullptr;
    }
    return source;
  }

  // The opened calendar, kept for the store's life; null when it cannot be
  // opened (the cause in `opening_failures`).
  ECalClient* client(ESource* source) {
    const std::string uid = ecal->e_source_get_uid(source);
    if (auto it = clients.find(uid); it != clients.end()) return it->second.get();
    if (opening_failures.count(uid) != 0) return nullptr;
    GError* error = nullptr;
    // No wait for a remote calendar to go online: its backend keeps the
    // change and sends it once connected. The client made for the events
    // source type is an ECalClient.
    EClient* opened = nullptr;
    {
      // The first client starts libecal's D-Bus thread, which libecal keeps
      // for the process and does not name: it takes the name of this thread,
      // and so would pass for one of the program's own.
      const ThreadNameScope named_for_libecal(kLibecalThreadName);
      opened = ecal->e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                               static_cast<guint32>(-1), nullptr, &error);
    }
    if (opened == nullptr) {
      opening_failures[uid] = message_of(error);
      logging::log_warn(logging::kRootTarget,
                        "[calendar] cannot open the calendar " + uid + ": " + message_of(error));
      g_clear_error(&error);
      return nullptr;
    }
    return clients.emplace(uid, GRef<ECalClient>(reinterpret_cast<ECalClient*>(opened)))
        .first->second.get();
  }

  Calendar describe(ESource* source) {
    Calendar cal;
    cal.identifier = ecal->e_source_get_uid(source);
    cal.title = text_of(ecal->e_source_get_display_name(source));
    if (const gchar* parent = ecal->e_source_get_parent(source); parent != nullptr && *parent) {
      GRef<ESource> account(ecal->e_source_registry_ref_source(registry.get(), parent));
      if (account) cal.source_title = text_of(ecal->e_source_get_display_name(account.get()));
    }
    ECalClient* opened = client(source);
    cal.allows_modifications = opened != nullptr && !ecal->e_client_is_readonly(&opened->parent);
    return cal;
  }

  // Whether `client` holds an event with `uid`.
  Result<bool> holds(ECalClient* opened, const std::string& uid) {
    ICalComponent* found = nullptr;
    GError* error = nullptr;
    if (ecal->e_cal_client_get_object_sync(opened, uid.c_str(), nullptr, &found, nullptr, &error)) {
      g_object_unref(found);
      return true;
    }
    GErrorPtr owned(error);
    if (g_error_matches(error, ecal->e_cal_client_error_quark(),
                        E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) {
      return false;
    }
    return save_failed(message_of(error));
  }

  // The enabled calendars holding an event with `uid` (only the writable
  // ones when `writable_only`), in the registry's order; a calendar that
  // cannot be asked is passed over.
  std::vector<std::string> holders_of(const std::string& uid, bool writable_only) {
    std::vector<std::string> found;
    SourceList sources(
        ecal->e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR));
    for (GList* l = sources.get(); l != nullptr; l = l->next) {
      auto* source = static_cast<ESource*>(l->data);
      ECalClient* opened = client(source);
      if (opened == nullptr) continue;
      if (writable_only && ecal->e_client_is_readonly(&opened->parent)) continue;
      Result<bool> held = holds(opened, uid);
      if (held.ok() && *held) found.push_back(ecal->e_source_get_uid(source));
    }
    return found;
  }

  const Clock& clock;
  GMainContext* context;
  bool tried = false;
  const EcalLibrary* ecal = nullptr;  // set by reach() once the library is loaded
  std::string unloaded;               // why the library could not be loaded
  GRef<ESourceRegistry> registry;
  GErrorPtr failure;  // of making the registry
  std::map<std::string, GRef<ECalClient>> clients;
  std::map<std::string, std::string> opening_failures;
};

EdsCalendarStore::EdsCalendarStore(const Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

EdsCalendarStore::~EdsCalendarStore() = default;

AuthStatus EdsCalendarStore::authorization_status() {
  ContextScope scope(impl_->context);
  if (impl_->reach() != nullptr) return AuthStatus::kFullAccess;
  return impl_->failure_access();
}

Result<FullAccessToken> EdsCalendarStore::authorize() {
  ContextScope scope(impl_->context);
  if (impl_->reach() != nullptr) return grant_full_access();
  switch (impl_->failure_access()) {
    case AuthStatus::kDenied:
      return authorization_denied();
    case AuthStatus::kRestricted:
      return authorization_restricted();
    default:
      return framework_error("cannot reach the calendar service: " + impl_->failure_text());
  }
}

std::vector<Calendar> EdsCalendarStore::lists() {
  ContextScope scope(impl_->context);
  std::vector<Calendar> out;
  if (impl_->reach() == nullptr) return out;
  SourceList sources(impl_->ecal->e_source_registry_list_enabled(impl_->registry.get(),
                                                                 E_SOURCE_EXTENSION_CALENDAR));
  for (GList* l = sources.get(); l != nullptr; l = l->next) {
    out.push_back(impl_->describe(static_cast<ESource*>(l->data)));
  }
  std::sort(out.begin(), out.end(), [](const Calendar& a, const Calendar& b) {
    return a.title != b.title ? a.title < b.title : a.identifier < b.identifier;
  });
  return out;
}

std::optional<Calendar> EdsCalendarStore::default_calendar(const FullAccessToken&) {
  ContextScope scope(impl_->context);
  if (impl_->reach() == nullptr) return std::nullopt;
  GRef<ESource> chosen(impl_->ecal->e_source_registry_ref_default_calendar(impl_->registry.get()));
  if (!chosen) return std::nullopt;
  GRef<ESource> source = impl_->calendar_source(impl_->ecal->e_source_get_uid(chosen.get()));
  if (!source) return std::nullopt;
  Calendar cal = impl_->describe(source.get());
  if (!cal.allows_modifications) return std::nullopt;
  return cal;
}

Result<std::string> EdsCalendarStore::save(const FullAccessToken& token,
                                           const CalendarEvent& event) {
  ContextScope scope(impl_->context);
  if (impl_->reach() == nullptr) {
    return framework_error("cannot reach the calendar service: " + impl_->failure_text());
  }
  // The calendars that hold an event with its UID: the one named by
  // `identifier` must exist; a to-do's `uid` may already lie in another
  // writable calendar than the one it goes to now (the default calendar
  // changed), and is moved from there.
  std::vector<std::string> holders;
  if (event.identifier) {
    holders = impl_->holders_of(*event.identifier, false);
  } else if (event.uid) {
    holders = impl_->holders_of(*event.uid, true);
  }
  if (event.identifier && holders.empty()) return event_not_found(*event.identifier);
  const std::optional<std::string> holder =
      holders.empty() ? std::nullopt : std::optional<std::string>(holders.front());
  if (!event.start_date) return framework_error("CalendarEvent.start_date is required");
  if (!event.end_date) return framework_error("CalendarEvent.end_date is required");

  std::string target_id;
  if (event.calendar_id) {
    if (!impl_->calendar_source(*event.calendar_id)) {
      return calendar_not_found(*event.calendar_id);
    }
    target_id = *event.calendar_id;
  } else if (holder) {
    target_id = *holder;
  } else {
    std::optional<Calendar> cal = default_calendar(token);
    if (!cal) return framework_error("no default Calendar configured");
    target_id = cal->identifier;
  }
  GRef<ESource> target = impl_->calendar_source(target_id);
  if (!target) return calendar_not_found(target_id);
  ECalClient* opened = impl_->client(target.get());
  if (opened == nullptr) return save_failed(impl_->opening_failures[target_id]);

  const std::string uid = event.identifier ? *event.identifier
                          : event.uid      ? *event.uid
                                           : new_uuid_v4();
  KAVRO_ASSIGN_OR_RETURN(std::string text, event_to_ics(event, uid, impl_->clock.wall_now()));
  GRef<ICalComponent> calendar(impl_->ecal->i_cal_component_new_from_string(text.c_str()));
  GRef<ICalComponent> vevent(calendar ? impl_->ecal->i_cal_component_get_first_component(
                                            calendar.get(), I_CAL_VEVENT_COMPONENT)
                                      : nullptr);
  if (!vevent) return save_failed("the event could not be built");

  const bool replace = std::find(holders.begin(), holders.end(), target_id) != holders.end();
  GError* error = nullptr;
  bool written = false;
  if (replace) {
    written = impl_->ecal->e_cal_client_modify_object_sync(
        opened, vevent.get(), E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr, &error);
  } else {
    gchar* made = nullptr;
    written = impl_->ecal->e_cal_client_create_object_sync(
        opened, vevent.get(), E_CAL_OPERATION_FLAG_NONE, &made, nullptr, &error);
    g_free(made);
  }
  if (!written) {
    GErrorPtr owned(error);
    return save_failed(message_of(error));
  }
  // An event moved to another calendar leaves nothing behind in the old ones.
  for (const std::string& old_id : holders) {
    if (old_id == target_id) continue;
    GRef<ESource> old = impl_->calendar_source(old_id);
    ECalClient* old_client = old ? impl_->client(old.get()) : nullptr;
    if (old_client != nullptr && !impl_->ecal->e_cal_client_remove_object_sync(
                                     old_client, uid.c_str(), nullptr, E_CAL_OBJ_MOD_ALL,
                                     E_CAL_OPERATION_FLAG_NONE, nullptr, &error)) {
      logging::log_warn(
          logging::kRootTarget,
          "[calendar] the moved event " + uid + " stays in its old calendar: " + message_of(error));
      g_clear_error(&error);
    }
  }
  return uid;
}

std::optional<std::filesystem::path> EdsCalendarStore::folder_of(const Calendar&) const {
  return std::nullopt;
}

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && *address) {
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace kavro::agents::calendar
