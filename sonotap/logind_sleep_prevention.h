// sonotap/logind_sleep_prevention.h
// Keeps the machine from idle sleep through a logind inhibitor:
// Inhibit("idle", "Kavro", <reason>, "block") on
// org.freedesktop.login1.Manager over the
// system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). The
// activity is the descriptor logind hands back: held while it is open,
// released by closing it. When the bus or logind cannot be reached, or
// refuses, the first failure goes to `report` as one line and the capture
// goes on; the next begin() tries again, silently.
//
//   LogindSleepPrevention awake(write_line_to_stderr);
//   awake.begin();  ...  awake.end();
// Threading: one thread at a time; begin() blocks for at most the call's
// time-out. Owns its bus connection and the descriptor (closed when
// destroyed).
#pragma once

#include <functional>
#include <string>

#include "base/unique_fd.h"
#include "sonotap/sleep_prevention.h"

typedef struct _GDBusConnection GDBusConnection;

namespace kavro::sonotap {

class LogindSleepPrevention final : public SleepPrevention {
 public:
  // Shown by `systemd-inhibit --list` and the desktop's power settings.
  static constexpr const char* kWho = "Kavro";
  // The idle lock alone: it holds off logind's own idle action (IdleAction=
  // in logind.conf). A "sleep" lock would hold off nothing more on the
  // idle path and would refuse a suspend the user asks for: logind's own
  // handling of the suspend key honours it, systemctl suspend typed at a
  // terminal lists every "sleep" block lock and stops, and logind refuses
  // the requests of other users. GNOME's power daemon (gsd-power) is not
  // held off by either lock: it decides idle suspend by gnome-session's own
  // inhibitors and then calls logind's Suspend as the same user, whose own
  // block locks logind does not count.
  static constexpr const char* kWhat = "idle";
  // Not "recording and translating live audio": sonotap records voice notes
  // and sessions whose speech no service translates, and cannot tell them
  // apart, so that reason would be plainly wrong for them.
  static constexpr const char* kReason = "Kavro is recording.";
  static constexpr const char* kMode = "block";

  explicit LogindSleepPrevention(std::function<void(const std::string&)> report);
  ~LogindSleepPrevention() override;
  LogindSleepPrevention(const LogindSleepPrevention&) = delete;
  LogindSleepPrevention& operator=(const LogindSleepPrevention&) = delete;

  void begin() override;
  void end() override;

 private:
  // Takes an inhibitor; fails with the bus's or logind's text.
  Status inhibit();

  std::function<void(const std::string&)> report_;
  bool reported_ = false;
  GDBusConnection* connection_ = nullptr;  // made at the first begin()
  UniqueFd inhibitor_;
};

}  // namespace kavro::sonotap
