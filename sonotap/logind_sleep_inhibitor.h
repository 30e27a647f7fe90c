// sonotap/logind_sleep_inhibitor.h
// Holds off logind's own idle action through a logind inhibitor:
// Inhibit("idle", "Kavro", <reason>, "block") on
// org.freedesktop.login1.Manager over the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// else the standard socket). The lock is the descriptor logind hands back:
// held while it is open, released by closing it. A failure names logind and
// the bus's or logind's text ("logind: system bus: ...").
// The Inhibit call waits for its answer on a thread of its own and is never
// cancelled: a take() stopped meanwhile stops waiting, and a descriptor
// granted after the release() that followed is closed as it comes (see the
// .cpp for why). A call still out when the next take() comes is waited for,
// not sent again.
//
//   LogindSleepInhibitor logind;
//   Status taken = logind.take(stop);  ...  logind.release();
// Threading: take(), release() and close() from one thread at a time; take()
// blocks for at most the bus's and the call's time limits (kBusAnswerLimit
// each), release() not at all, close() only for the caller thread to see its
// connection closed. Owns its bus connection, the descriptor and the caller
// thread (ended and joined when destroyed).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

  LogindSleepInhibitor() = default;
  ~LogindSleepInhibitor() override;
  LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
  LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

  const char* name() const override { return "logind"; }
  Status take(std::stop_token stop) override;
  void release() override;
  void close() override;

 private:
  // Sends Inhibit on a new caller thread; with mu_ held and no call out.
  void ask();
  // The caller thread's work: the call, and what its answer means now.
  void await_answer(GDBusConnection* bus);
  // Closes the connection, which ends a call still out at once, and joins
  // the caller thread.
  void end_caller();

  BusConnection connection_;  // made at a take(); used by the owner's thread
  std::thread caller_;        // waits for the answer of the last call
  std::mutex mu_;             // guards the members below
  std::condition_variable_any answered_;
  bool wanted_ = false;  // between a take() and the release() after it
  bool asking_ = false;  // an Inhibit call waits for its answer
  std::string failure_;  // why the last call granted nothing
  UniqueFd inhibitor_;   // the lock, while held
};

}  // namespace kavro::sonotap
