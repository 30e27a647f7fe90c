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

#include <string>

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

// Only a service that runs in the session: one started for the call (by
// D-Bus activation) would not be the one that decides the session's sleep.
constexpr GDBusCallFlags kRunningOnly = G_DBUS_CALL_FLAGS_NO_AUTO_START;

// The cookie of a new inhibition, or why not. Both services answer at once;
// one that does not is given up after kBusAnswerLimit, as is any call once
// `stop` is requested. `unknown` is set when the call was given up: the
// service may have granted it all the same.
Result<uint32_t> inhibit(GDBusConnection* bus, const InhibitService& service, GVariant* args,
                         const BusCancellable& cancel, bool& unknown) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, service.name, service.path, service.interface, "Inhibit",
                                  args, G_VARIANT_TYPE("(u)"), kRunningOnly, kBusAnswerMs,
                                  cancel.get(), &error);
  if (reply == nullptr) {
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    unknown = unknown || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const std::string why = absent ? "not running" : take_call_error(error, service.name);
    if (absent) g_error_free(error);
    return Unavailable(std::string(service.name) + ": " + why);
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return cookie;
}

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
// tells of sonotap's leaving. Only a capture killed outright (SIGKILL, a
// crash) leaves an inhibition to the end of its connection.
void uninhibit(GDBusConnection* bus, const InhibitService& service, uint32_t cookie) {
  g_dbus_connection_call(bus, service.name, service.path, service.interface, service.give_back,
                         g_variant_new("(u)", cookie), nullptr, kRunningOnly, -1, nullptr,
                         nullptr, nullptr);
}

}  // namespace

Status DesktopSleepInhibitor::take(std::stop_token stop) {
  if (gnome_cookie_ || power_cookie_) return Status::Ok();
  if (!connection_) {
    Result<BusConnection> bus = connect_session_bus(stop);
    if (!bus.ok()) return bus.status().with_prefix("desktop: ");
    connection_ = std::move(bus).value();
  }
  BusCancellable cancel(stop);
  bool unknown = false;
  Result<uint32_t> gnome = inhibit(
      connection_.get(), kGnomeSession,
      g_variant_new("(susu)", kAppId, 0u /* no window */, kSleepReason, kSuspendFlag), cancel,
      unknown);
  Result<uint32_t> power =
      stop.stop_requested()
          ? Result<uint32_t>(Unavailable(std::string(kPowerManagement.name) + ": abandoned"))
          : inhibit(connection_.get(), kPowerManagement,
                    g_variant_new("(ss)", kApplication, kSleepReason), cancel, unknown);
  if (gnome.ok()) gnome_cookie_ = *gnome;
  if (power.ok()) power_cookie_ = *power;
  // A call given up may still have been granted, with a cookie nobody can
  // give back: the connection goes, and such an inhibition with it, once
  // nothing else is held through it.
  doubtful_ = doubtful_ || unknown;
  if (doubtful_ && !gnome_cookie_ && !power_cookie_) drop_connection();
  if (stop.stop_requested()) {
    release();
    return Cancelled("desktop: abandoned");
  }
  if (gnome_cookie_ || power_cookie_) return Status::Ok();
  // A connection that broke is made again at the next attempt.
  if (connection_ && bus_closed(connection_)) drop_connection();
  return Unavailable("desktop: " + gnome.error() + ", " + power.error());
}

void DesktopSleepInhibitor::release() {
  if (!gnome_cookie_ && !power_cookie_) return;
  if (gnome_cookie_) uninhibit(connection_.get(), kGnomeSession, *gnome_cookie_);
  if (power_cookie_) uninhibit(connection_.get(), kPowerManagement, *power_cookie_);
  // Written to the bus now, so they leave even when sonotap ends next.
  (void)flush_bus(connection_.get());
  gnome_cookie_.reset();
  power_cookie_.reset();
  if (doubtful_) drop_connection();
}

void DesktopSleepInhibitor::drop_connection() {
  connection_.reset();
  doubtful_ = false;
}

}  // namespace kavro::sonotap
