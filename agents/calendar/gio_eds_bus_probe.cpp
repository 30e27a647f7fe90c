// agents/calendar/gio_eds_bus_probe.cpp
#include "agents/calendar/gio_eds_bus_probe.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agents/calendar/glib_handles.h"
#include "base/thread_name.h"

namespace kavro::agents::calendar {
namespace {

// The bus names of the EDS services libecal 2.0 (EDS 3.46) talks to.
constexpr char kSourcesService[] = "org.gnome.evolution.dataserver.Sources5";
constexpr char kCalendarService[] = "org.gnome.evolution.dataserver.Calendar8";
// How long the bus may take to answer the question whether EDS is there:
// the connection, Hello and both lists together.
constexpr std::chrono::milliseconds kBusQueryLimit{5000};

// One deadline for a whole exchange with the bus: cancels `cancellable` once
// it has passed, unless ended first. A thread of its own waits for it.
class BusDeadline {
 public:
  BusDeadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + limit),
        watcher_(start_named_thread("eds-bus-limit", [this, cancellable] {
          std::unique_lock lock(mu_);
          if (!ended_changed_.wait_until(lock, end_, [this] { return ended_; })) {
            passed_ = true;
            g_cancellable_cancel(cancellable);
          }
        })) {}
  ~BusDeadline() { end(); }
  // The time left, in milliseconds for a GDBus call (at least 1).
  int left_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(1, left.count()));
  }
  // Ends the watch; true when the deadline had passed.
  bool end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return passed_;
  }

 private:
  const std::chrono::steady_clock::time_point end_;
  std::mutex mu_;
  std::condition_variable ended_changed_;
  bool ended_ = false;   // guarded by mu_
  bool passed_ = false;  // guarded by mu_ until the watcher is joined
  std::thread watcher_;
};

// Asks the bus itself (`method`, "Hello" or a list of names); null with
// `error` set when it did not answer.
GVariant* ask_bus(GDBusConnection* bus, const char* method, const GVariantType* answer,
                  const BusDeadline& deadline, GCancellable* cancellable, GError** error) {
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
      answer, G_DBUS_CALL_FLAGS_NONE, deadline.left_ms(), cancellable, error);
}

// False when the bus did not answer the list.
bool add_names(GDBusConnection* bus, const char* method, const BusDeadline& deadline,
               GCancellable* cancellable, std::set<std::string>& names) {
  GError* error = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(
      ask_bus(bus, method, G_VARIANT_TYPE("(as)"), deadline, cancellable, &error));
  if (!reply) {
    const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return !silent;
  }
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) names.insert(name);
  g_variant_iter_free(iter);
  return true;
}

}  // namespace

struct GioEdsBusProbe::Impl {
  std::mutex mu;
  bool cancelled = false;                // guarded by mu
  std::vector<GCancellable*> under_way;  // the asks' own, guarded by mu
};

GioEdsBusProbe::GioEdsBusProbe() : impl_(std::make_unique<Impl>()) {}

GioEdsBusProbe::~GioEdsBusProbe() = default;

std::chrono::milliseconds GioEdsBusProbe::limit() const { return kBusQueryLimit; }

void GioEdsBusProbe::cancel() {
  std::lock_guard lock(impl_->mu);
  impl_->cancelled = true;
  for (GCancellable* cancellable : impl_->under_way) g_cancellable_cancel(cancellable);
}

EdsOnBus GioEdsBusProbe::ask(const std::string& address) {
  GRef<GCancellable> cancellable(g_cancellable_new());
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cancelled) return EdsOnBus::kCancelled;
    impl_->under_way.push_back(cancellable.get());
  }
  GMainContext* context = g_main_context_new();
  bool present = false;
  bool answered = true;
  bool passed = false;
  {
    ContextScope scope(context);
    BusDeadline deadline(cancellable.get(), kBusQueryLimit);
    // GDBus's own making of a bus connection waits without a limit for the
    // bus's answer to the authentication, and 25 s with no way to cancel it
    // for the answer to Hello: a session bus that takes the connection and
    // never answers would hold up every permission query and every
    // recording's start. So the connection is made as to a peer, cancelled
    // at the deadline, and Hello is asked under the same deadline.
    GError* error = nullptr;
    GRef<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable.get(),
        &error));
    std::unique_ptr<GVariant, GVariantUnref> hello;
    if (bus) {
      g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
      hello.reset(
          ask_bus(bus.get(), "Hello", G_VARIANT_TYPE("(s)"), deadline, cancellable.get(), &error));
    }
    if (hello) {
      std::set<std::string> names;
      answered = add_names(bus.get(), "ListNames", deadline, cancellable.get(), names) &&
                 add_names(bus.get(), "ListActivatableNames", deadline, cancellable.get(), names);
      present = answered && names.count(kSourcesService) != 0 && names.count(kCalendarService) != 0;
    }
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    g_clear_error(&error);
    passed = deadline.end();
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  g_main_context_unref(context);
  bool cancelled = false;
  {
    std::lock_guard lock(impl_->mu);
    auto& asks = impl_->under_way;
    asks.erase(std::find(asks.begin(), asks.end(), cancellable.get()));
    cancelled = impl_->cancelled && !passed;
  }
  if (passed) return EdsOnBus::kSilent;
  if (cancelled) return EdsOnBus::kCancelled;
  if (!answered) return EdsOnBus::kSilent;
  return present ? EdsOnBus::kPresent : EdsOnBus::kAbsent;
}

}  // namespace kavro::agents::calendar
