// sonotap/desktop_sleep_inhibitor.h
// Holds off the desktop's own automatic suspend, which GNOME and KDE Plasma
// decide in the user's session and carry out as the user, past logind's
// idle lock (logind_sleep_inhibitor.h). On the session bus it asks each of:
// - GNOME's session manager: org.gnome.SessionManager.Inhibit(app id, 0,
//   reason, suspend flag) -> cookie, given back with Uninhibit(cookie);
// - the freedesktop power-management inhibition that KDE's PowerDevil
//   serves: org.freedesktop.PowerManagement.Inhibit.Inhibit(application,
//   reason) -> cookie, given back with UnInhibit(cookie).
// The lock is held when either answers; both are asked, as a session runs
// whichever it has. Each inhibition is given back by release(), not left to
// the end of the connection (see the .cpp for why). A failure names the
// desktop and each service's text ("desktop: session bus: ..."). The session
// bus is DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
//
//   DesktopSleepInhibitor desktop;
//   Status taken = desktop.take(stop);  ...  desktop.release();
// Threading: one thread at a time; take() blocks for at most the bus's and
// its calls' time limits (kBusAnswerLimit each), release() sends its calls
// without awaiting answers. Owns its bus connection (closed when destroyed).
#pragma once

#include <cstdint>
#include <optional>

#include "sonotap/bus_connection.h"
#include "sonotap/sleep_inhibitor.h"

namespace kavro::sonotap {

class DesktopSleepInhibitor final : public SleepInhibitor {
 public:
  // gnome-session's app id: the id of the program's desktop entry, which
  // GNOME shows the inhibition under. It refuses an empty one.
  static constexpr const char* kAppId = "kavro-desk";
  // PowerDevil's application name, shown in Plasma's battery applet.
  static constexpr const char* kApplication = "Kavro";
  // gnome-session's "suspend" flag. See the .cpp for why it and no other.
  static constexpr uint32_t kSuspendFlag = 4;

  const char* name() const override { return "desktop"; }
  Status take(std::stop_token stop) override;
  void release() override;

 private:
  // Closes the connection, and with it any inhibition granted to a call that
  // was given up.
  void drop_connection();

  BusConnection connection_;  // made at the first take()
  bool doubtful_ = false;     // an Inhibit was given up on this connection
  std::optional<uint32_t> gnome_cookie_;
  std::optional<uint32_t> power_cookie_;
};

}  // namespace kavro::sonotap
