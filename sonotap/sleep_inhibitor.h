// sonotap/sleep_inhibitor.h
// One lock that holds off the machine's automatic (idle) sleep, as one
// service grants it: take() asks for it, release() gives it back. A lock
// never holds off a suspend the user asks for on purpose. Realisations:
// logind_sleep_inhibitor.h (logind, the system bus) and
// desktop_sleep_inhibitor.h (GNOME's and KDE's own, the session bus); the
// test double is fake_sleep_inhibitor.h. SleepPrevention holds them all.
// Threading: one thread at a time; take() blocks for at most its bus's time
// limits, release() not at all, close() for at most one more such limit. The
// lines given to report_later_to() come from any thread, one at a time.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/status.h"

namespace kavro::sonotap {

// Why every lock is held, as the desktop's power settings and
// `systemd-inhibit --list` show it. Not "recording and translating live
// audio": sonotap records voice notes and sessions whose speech no service
// translates, and cannot tell them apart, so that reason would be plainly
// wrong for them.
inline constexpr char kSleepReason[] = "Kavro is recording.";

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // The service's name, as failures begin: "logind", "desktop".
  virtual const char* name() const = 0;
  // Takes the lock; Ok at once while it is held. A failure's message starts
  // with the service's name ("logind: system bus: ..."). Once `stop` is
  // requested it gives up at once, and holds nothing.
  virtual Status take(std::stop_token stop) = 0;
  // Gives it back; does nothing when none is held.
  virtual void release() = 0;
  // Where a lock's news after its take() goes, one line each: a lock granted
  // after take() stopped waiting for it, an answer that never came. Set once,
  // before the first take().
  using Report = std::function<void(const std::string&)>;
  virtual void report_later_to(Report report) { (void)report; }
  // Gives back every lock before the inhibitor goes, also one granted to a
  // call still unanswered, for which it waits a bounded time. Called once,
  // last.
  virtual void close() { release(); }
};

}  // namespace kavro::sonotap
