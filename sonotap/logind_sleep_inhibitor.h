// sonotap/logind_sleep_inhibitor.h
// Holds off logind's own idle action through a logind inhibitor:
// Inhibit("idle", "Kavro", <reason>, "block") on
// org.freedesktop.login1.Manager over the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// else the standard socket). The lock is the descriptor logind hands back:
// held while it is open, released by closing it. A failure names logind and
// the bus's or logind's text ("logind: system bus: ...").
//
//   LogindSleepInhibitor logind;
//   Status taken = logind.take(stop);  ...  logind.release();
// Threading: one thread at a time; take() blocks for at most the bus's and
// the call's time limits (kBusAnswerLimit each). Owns its bus connection and
// the descriptor (closed when destroyed).
#pragma once

#include "base/unique_fd.h"
#include "sonotap/bus_connection.h"
#include "sonotap/sleep_inhibitor.h"

namespace kavro::sonotap {

class LogindSleepInhibitor final : public SleepInhibitor {
 public:
  // Shown by `systemd-inhibit --list` and the desktop's power settings.
  static constexpr const char* kWho = "Kavro";
  // The idle lock alone: it holds off logind's own idle action (IdleAction=
  // in logind.conf). A "sleep" lock would hold off nothing more on the
  // idle path and would refuse a suspend the user asks for: logind's own
  // handling of the suspend key honours it, systemctl suspend typed at a
  // terminal lists every "sleep" block lock and stops, and logind refuses
  // the requests of other users. The desktops' own automatic suspend is
  // held off by desktop_sleep_inhibitor.h. (KDE's PowerDevil also reads
  // logind's block locks and takes an "idle" one as keeping the screen on.)
  static constexpr const char* kWhat = "idle";
  static constexpr const char* kMode = "block";

  const char* name() const override { return "logind"; }
  Status take(std::stop_token stop) override;
  void release() override { inhibitor_.reset(); }

 private:
  BusConnection connection_;  // made at the first take()
  UniqueFd inhibitor_;        // destroyed first: closed before the bus
};

}  // namespace kavro::sonotap
