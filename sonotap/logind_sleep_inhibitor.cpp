// sonotap/logind_sleep_inhibitor.cpp
//
// Why the Inhibit call is never cancelled: GLib 2.74 (Debian 12) leaks the
// answer of a synchronous D-Bus call that is cancelled just as that answer
// arrives. The answer is handed to the call and its completion dispatched,
// the cancellation's own idle source is left attached to the call's private
// main context, and the two keep each other alive. With the answer goes the
// descriptor logind handed out, and with it the lock: a pause that came at
// that moment left the machine held awake until sonotap ended. So a stop only
// ends take()'s wait; the call runs to its answer (or its own time limit) on
// the caller thread, which closes a descriptor nobody wants any more.
#include "sonotap/logind_sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "base/thread_name.h"

namespace kavro::sonotap {

LogindSleepInhibitor::~LogindSleepInhibitor() { close(); }

Status LogindSleepInhibitor::take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  wanted_ = true;
  if (inhibitor_.valid()) return Status::Ok();
  // A connection that broke is made again, once no call waits on it.
  if (connection_ && !asking_ && bus_closed(connection_)) {
    lock.unlock();
    end_caller();
    lock.lock();
  }
  if (!connection_) {
    lock.unlock();
    Result<BusConnection> bus = connect_system_bus(stop);
    lock.lock();
    if (!bus.ok()) return bus.status().with_prefix("logind: ");
    connection_ = std::move(bus).value();
  }
  // A call still out from an earlier take() is waited for, not sent again;
  // one whose answer came after a release() was given back, and is asked
  // again.
  for (bool asked = false;;) {
    if (inhibitor_.valid()) return Status::Ok();
    if (stop.stop_requested()) return Unavailable("logind: abandoned");
    if (!asking_) {
      if (asked) break;
      ask();
      asked = true;
    }
    // The call has its own time limit: only a stop ends the wait sooner.
    answered_.wait(lock, stop, [this] { return !asking_; });
  }
  return Unavailable("logind: " + failure_);
}

void LogindSleepInhibitor::ask() {
  // Its last call was answered: the thread is done with mu_ or about to be.
  if (caller_.joinable()) caller_.join();
  asking_ = true;
  failure_.clear();
  GDBusConnection* bus = G_DBUS_CONNECTION(g_object_ref(connection_.get()));
  caller_ = start_named_thread("logind-inhibit", [this, bus] { await_answer(bus); });
}

void LogindSleepInhibitor::await_answer(GDBusConnection* bus) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", kWhat, kWho, kSleepReason, kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kBusAnswerMs, nullptr, &fds, nullptr /* never cancelled: see above */,
      &error);
  UniqueFd granted;
  std::string failure;
  if (reply == nullptr) {
    failure = take_call_error(error, "org.freedesktop.login1");
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds != nullptr) {
      granted.reset(g_unix_fd_list_get(fds, index, &error));  // a duplicate, close-on-exec
      g_object_unref(fds);
    }
    if (!granted.valid()) {
      failure =
          "Inhibit answered no descriptor" + (error ? ": " + take_bus_error(error) : std::string());
    }
  }
  {
    std::lock_guard lock(mu_);
    if (wanted_ && granted.valid()) inhibitor_ = std::move(granted);
    failure_ = std::move(failure);
    asking_ = false;
  }
  answered_.notify_all();
  // Granted to a capture that has paused or stopped since: given back now.
  granted.reset();
  g_object_unref(bus);
}

void LogindSleepInhibitor::release() {
  UniqueFd held;
  std::lock_guard lock(mu_);
  wanted_ = false;
  held = std::move(inhibitor_);
}

void LogindSleepInhibitor::close() {
  release();
  end_caller();
}

void LogindSleepInhibitor::end_caller() {
  // A call still out fails at once on a closed connection; an answer that
  // was on its way is dropped with its descriptor.
  connection_.reset();
  if (caller_.joinable()) caller_.join();
}

}  // namespace kavro::sonotap
