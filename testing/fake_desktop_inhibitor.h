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
// It records every inhibition handed out, whether its cookie came back, and
// whether its client left the bus while holding it (which some services
// survive badly). hold_answers() keeps the Inhibit calls unanswered until
// the test answers them, as a service that answers late.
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
    // Its client left the bus while it was not released (also: had left
    // before it was granted).
    bool left_holding = false;
  };

  // Serves on the bus at `bus_address` and owns the service's name.
  static Result<std::unique_ptr<FakeDesktopInhibitor>> start(const std::string& bus_address,
                                                             Service service);
  ~FakeDesktopInhibitor();

  // Every inhibition handed out so far, in order.
  std::vector<Inhibition> inhibitions() const;

  // From now on each Inhibit call waits for answer_held() (or forever).
  void hold_answers();
  // The Inhibit calls that wait now.
  size_t held_calls() const;
  // Answers every call that waits, granting each an inhibition, and answers
  // later calls at once again.
  void answer_held();

  struct Impl;

 private:
  explicit FakeDesktopInhibitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing
