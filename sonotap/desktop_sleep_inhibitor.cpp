// sonotap/desktop_sleep_inhibitor.cpp
//
// What each call holds off, read from the desktops' own sources:
// - GNOME. Its power daemon (gsd-power) arms its idle-suspend watch only
//   while no gnome-session inhibitor carries the flag of the configured
//   sleep action, which for suspend and hibernate is "suspend" (4). The
//   "idle" flag (8) would also hold off dimming, blanking and the screen
//   lock, so it is not asked for. What the user asks for still happens: the
//   system menu and the suspend key call logind's Suspend as the user, whose
//   own locks logind does not count, and logind suspends on the lid whatever
//   the locks unless LidSwitchIgnoreInhibited=no (gsd-power then also locks
//   the screen). One thing more is held off, and on GNOME no call holds off
//   its automatic suspend without it: while any client holds the suspend
//   flag, gnome-session (43, as Debian 12 ships it) takes a logind "sleep"
//   lock in "block" mode, and `systemctl suspend` typed at a terminal lists
//   that lock and stops; `systemctl suspend -i` goes ahead. It is taken all
//   the same: without it GNOME's automatic suspend ends a recording left to
//   run through a meeting, and the rest of the meeting is lost, whereas the
//   refused command says why and how to go on. (Later gnome-session takes
//   that lock in "block-weak" mode, which spares the user's own requests.)
// - KDE Plasma. PowerDevil serves the freedesktop power-management
//   inhibition as its "interrupt session" policy: its idle actions (suspend,
//   hibernate, shut down, log out) wait, and nothing else does; an action the
//   user triggers (the suspend key, the lid, the leave menu) bypasses every
//   policy. Dimming and turning off the screen are another policy, not held.
// - Not the desktop portal (org.freedesktop.portal.Inhibit). It answers with
//   a request handle before its back-end has acted, so a back-end's refusal
//   never reaches the caller and would pass as a held lock; and for a
//   program outside a sandbox it hands gnome-session an empty app id, which
//   gnome-session refuses. Its GNOME and KDE back-ends end at the same two
//   services asked here, so asking them directly holds the same and learns
//   the answer.
#include "sonotap/desktop_sleep_inhibitor.h"

#include <gio/gio.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_name.h"

namespace kavro::sonotap {
namespace {

struct InhibitService {
  const char* name;
  const char* path;
  const char* interface;
  const char* give_back;  // the method that takes the cookie back
};

constexpr InhibitService kGnomeSession{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                       "org.gnome.SessionManager", "Uninhibit"};
constexpr InhibitService kPowerManagement{"org.freedesktop.PowerManagement",
                                          "/org/freedesktop/PowerManagement/Inhibit",
                                          "org.freedesktop.PowerManagement.Inhibit", "UnInhibit"};

constexpr std::array<InhibitService, 2> kServices{kGnomeSession, kPowerManagement};

// Only a service that runs in the session: one started for the call (by
// D-Bus activation) would not be the one that decides the session's sleep.
constexpr GDBusCallFlags kRunningOnly = G_DBUS_CALL_FLAGS_NO_AUTO_START;

GVariant* inhibit_args(size_t which) {
  if (which == 0) {
    return g_variant_new("(susu)", DesktopSleepInhibitor::kAppId, 0u /* no window */,
                         kSleepReason, DesktopSleepInhibitor::kSuspendFlag);
  }
  return g_variant_new("(ss)", DesktopSleepInhibitor::kApplication, kSleepReason);
}

std::string limit_text() { return std::to_string(kBusAnswerLimit.count() / 1000) + " s"; }

// Sent without waiting for an answer: the stop must not wait on a session
// bus that does not answer, as kavro-desk kills a capture that has not ended
// 8 s after its SIGTERM, before its tracks are closed. The release is never
// left to the end of the connection, though: a client that leaves the bus
// while it holds an inhibition is not forgiven everywhere. GNOME and KDE
// drop its inhibitions, but xfce4-power-manager 4.18, which serves the same
// power-management inhibition, crashes then once anyone has listed its
// inhibitors, and leaves the session without power management. So each
// release is asked for as soon as the capture pauses or is told to stop,
// never behind a lock still being taken (sleep_prevention.h), and written to
// the bus before sonotap goes on; the bus hands it to the service before it
// tells of sonotap's leaving. For the same reason a call still unanswered is
// never given up while the connection stays: a service that answers late
// (xfce4-power-manager carries out a call queued while it was stopped) grants
// an inhibition all the same, and only its cookie can give that back. Only a
// capture killed outright (SIGKILL, a crash), or a service that still has not
// answered when the capture ends, leaves an inhibition to the end of its
// connection.
void uninhibit(GDBusConnection* bus, const InhibitService& service, uint32_t cookie) {
  g_dbus_connection_call(bus, service.name, service.path, service.interface, service.give_back,
                         g_variant_new("(u)", cookie), nullptr, kRunningOnly, -1, nullptr,
                         nullptr, nullptr);
}

}  // namespace

void DesktopSleepInhibitor::CancellableUnref::operator()(GCancellable* cancellable) const {
  g_object_unref(cancellable);
}

DesktopSleepInhibitor::~DesktopSleepInhibitor() { end_callers(); }

bool DesktopSleepInhibitor::asking() const {
  return locks_[0].asking || locks_[1].asking;
}

bool DesktopSleepInhibitor::holds() const {
  return locks_[0].cookie.has_value() || locks_[1].cookie.has_value();
}

Status DesktopSleepInhibitor::take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  wanted_ = true;
  if (holds()) return Status::Ok();
  // A connection that broke is made again, once no call waits on it.
  if (connection_ && bus_closed(connection_) && !asking()) {
    lock.unlock();
    end_callers();
    connection_.reset();
    lock.lock();
  }
  if (!connection_) {
    lock.unlock();
    Result<BusConnection> bus = connect_session_bus(stop);
    lock.lock();
    if (!bus.ok()) return bus.status().with_prefix("desktop: ");
    connection_ = std::move(bus).value();
  }
  if (stop.stop_requested()) return Cancelled("desktop: abandoned");
  // Both services answer at once when they work. A call still out from an
  // earlier take() is waited for, not sent again; one whose answer came
  // after a release() was given back, and is asked again.
  const auto deadline = std::chrono::steady_clock::now() + kBusAnswerLimit;
  std::array<bool, 2> asked_here{false, false};
  for (;;) {
    for (size_t i = 0; i < locks_.size(); ++i) {
      if (!locks_[i].asking && !locks_[i].cookie && !asked_here[i]) {
        ask(i);
        asked_here[i] = true;
      }
    }
    const bool answered =
        answered_.wait_until(lock, stop, deadline, [this] { return !asking(); });
    if (!answered) break;
    if (holds() || (asked_here[0] && asked_here[1])) break;
  }
  // Ended meanwhile: release() follows, and the calls still out are given
  // back when they are answered.
  if (stop.stop_requested()) return Cancelled("desktop: abandoned");
  std::string why;
  for (size_t i = 0; i < locks_.size(); ++i) {
    Lock& l = locks_[i];
    if (l.asking) {
      l.overdue = true;
      l.failure = std::string(kServices[i].name) + ": did not answer within " + limit_text();
    }
    if (!l.cookie) why += (why.empty() ? "" : ", ") + l.failure;
  }
  if (holds()) return Status::Ok();
  return Unavailable("desktop: " + why);
}

void DesktopSleepInhibitor::ask(size_t which) {
  Lock& l = locks_[which];
  // Its last call was answered: the thread is done with mu_ or about to be.
  if (l.caller.joinable()) l.caller.join();
  l.asking = true;
  l.overdue = false;
  l.abandoned = false;
  l.failure.clear();
  l.cancel.reset(g_cancellable_new());
  GDBusConnection* bus = G_DBUS_CONNECTION(g_object_ref(connection_.get()));
  GCancellable* cancel = G_CANCELLABLE(g_object_ref(l.cancel.get()));
  GVariant* args = g_variant_ref_sink(inhibit_args(which));
  l.caller = start_named_thread("desktop-inhibit", [this, which, bus, cancel, args] {
    await_answer(which, bus, cancel, args);
  });
}

void DesktopSleepInhibitor::await_answer(size_t which, GDBusConnection* bus,
                                         GCancellable* cancel, GVariant* args) {
  const InhibitService& service = kServices[which];
  GError* error = nullptr;
  // No time limit on the answer itself: take() stops waiting after its limit,
  // but a grant that comes later still needs its cookie.
  GVariant* reply = g_dbus_connection_call_sync(bus, service.name, service.path,
                                                service.interface, "Inhibit", args,
                                                G_VARIANT_TYPE("(u)"), kRunningOnly, G_MAXINT,
                                                cancel, &error);
  g_variant_unref(args);
  std::optional<uint32_t> give_back;
  std::string late;
  {
    std::lock_guard lock(mu_);
    Lock& l = locks_[which];
    if (reply != nullptr) {
      guint32 cookie = 0;
      g_variant_get(reply, "(u)", &cookie);
      g_variant_unref(reply);
      if (wanted_) {
        l.cookie = cookie;
        if (l.overdue) {
          late = std::string("desktop: ") + service.name + " answered after the " + limit_text() +
                 " limit; its lock is held from now on";
        }
      } else {
        give_back = cookie;  // asked for a capture that has paused or stopped since
      }
    } else {
      const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      l.abandoned = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (absent) g_error_free(error);
      l.failure = std::string(service.name) + ": " +
                  (absent ? std::string("not running") : take_call_error(error, service.name));
    }
    if (!give_back) {
      l.asking = false;
      answered_.notify_all();
    }
  }
  if (give_back) {
    uninhibit(bus, service, *give_back);
    (void)flush_bus(bus);
    std::lock_guard lock(mu_);
    locks_[which].asking = false;
    answered_.notify_all();
  }
  if (!late.empty() && report_) report_(late);
  g_object_unref(cancel);
  g_object_unref(bus);
}

void DesktopSleepInhibitor::release() {
  std::vector<std::pair<size_t, uint32_t>> back;
  {
    std::lock_guard lock(mu_);
    wanted_ = false;
    for (size_t i = 0; i < locks_.size(); ++i) {
      if (locks_[i].cookie) back.emplace_back(i, *locks_[i].cookie);
      locks_[i].cookie.reset();
    }
  }
  if (back.empty()) return;
  for (const auto& [which, cookie] : back) uninhibit(connection_.get(), kServices[which], cookie);
  // Written to the bus now, so they leave even when sonotap ends next.
  (void)flush_bus(connection_.get());
}

void DesktopSleepInhibitor::close() {
  release();
  {
    std::unique_lock lock(mu_);
    // The answers still due: each grant among them is given back as it comes.
    answered_.wait_for(lock, kBusAnswerLimit, [this] { return !asking(); });
  }
  end_callers();
  for (size_t i = 0; i < locks_.size(); ++i) {
    if (locks_[i].abandoned && report_) {
      report_(std::string("desktop: ") + kServices[i].name +
              " never answered a lock call; leaving the session bus without its answer");
    }
  }
  connection_.reset();
}

void DesktopSleepInhibitor::end_callers() {
  {
    std::lock_guard lock(mu_);
    for (Lock& l : locks_) {
      if (l.asking && l.cancel) g_cancellable_cancel(l.cancel.get());
    }
  }
  for (Lock& l : locks_) {
    if (l.caller.joinable()) l.caller.join();
  }
}

}  // namespace kavro::sonotap
