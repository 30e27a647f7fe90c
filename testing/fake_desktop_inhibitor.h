// testing/fake_desktop_inhibitor.h
// A desktop service that holds off the session's automatic suspend, on a
// private session bus (testing/dbus_session.h), for tests of the program that
// keeps the machine awake. One of:
// - kGnomeSession: GNOME's session manager, org.gnome.SessionManager at
//   /org/gnome/SessionManager: Inhibit(app_id, toplevel_xid, reason, flags)
//   -> cookie and Uninhibit(cookie); like gnome-session it refuses an empty
//   app id or reason and no flags;
// - kPowerManagement: the freedesktop power-management inhibition that KDE's
//   PowerDevil serves, org.freedesktop.PowerManagement at
//   /org/freedesktop/PowerManagement/Inhibit: Inhibit(application, reason)
//   -> cookie and UnInhibit(cookie).
// It records every inhibition handed out and whether its cookie came back.
// Answers on a thread of its own; its methods may be called from any thread.
// Test code only.
//
//   auto gnome = FakeDesktopInhibitor::start(bus->address(), FakeDesktopInhibitor::kGnomeSession);
//   ... run sonotap with DBUS_SESSION_BUS_ADDRESS = bus->address() ...
//   EXPECT_EQ((*gnome)->inhibitions().at(0).flags, 4u);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kavro::testing {

class FakeDesktopInhibitor {
 public:
  enum Service { kGnomeSession, kPowerManagement };
  struct Inhibition {
    std::string app;  // the app id, or the application's name
    std::string reason;
    uint32_t flags = 0;     // gnome-session's flags; 0 for the power management
    bool released = false;  // its cookie came back
  };

  // Serves on the bus at `bus_address` and owns the service's name.
  static Result<std::unique_ptr<FakeDesktopInhibitor>> start(const std::string& bus_address,
                                                             Service service);
  ~FakeDesktopInhibitor();

  // Every inhibition handed out so far, in order.
  std::vector<Inhibition> inhibitions() const;

  struct Impl;

 private:
  explicit FakeDesktopInhibitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing
