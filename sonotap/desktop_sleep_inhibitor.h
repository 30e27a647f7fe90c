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
// take() waits kBusAnswerLimit for the services' answers; a call still
// unanswered then is not given up: should the service grant it later, the
// lock is held like any other while the capture wants it (and said so to
// report_later_to()), and given back at once with its cookie otherwise.
// close() waits the same limit for answers still due before the connection
// goes, and says which never came.
//
//   DesktopSleepInhibitor desktop;
//   Status taken = desktop.take(stop);  ...  desktop.release();  desktop.close();
// Threading: take(), release() and close() from one thread at a time; take()
// blocks for at most the bus's time limit and then its calls' (kBusAnswerLimit
// each), release() sends its calls without awaiting answers, close() waits at
// most kBusAnswerLimit. Each Inhibit call waits for its answer on a thread of
// its own. Owns its bus connection (closed when destroyed).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sonotap/bus_connection.h"
#include "sonotap/sleep_inhibitor.h"

typedef struct _GVariant GVariant;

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

  DesktopSleepInhibitor() = default;
  ~DesktopSleepInhibitor() override;
  DesktopSleepInhibitor(const DesktopSleepInhibitor&) = delete;
  DesktopSleepInhibitor& operator=(const DesktopSleepInhibitor&) = delete;

  const char* name() const override { return "desktop"; }
  Status take(std::stop_token stop) override;
  void release() override;
  void report_later_to(Report report) override { report_ = std::move(report); }
  void close() override;

 private:
  struct CancellableUnref {
    void operator()(GCancellable* cancellable) const;
  };
  // One service's lock: at most one Inhibit call is out at a time.
  struct Lock {
    std::optional<uint32_t> cookie;  // held
    bool asking = false;             // an Inhibit call waits for its answer
    bool overdue = false;            // a take() stopped waiting for that answer
    bool abandoned = false;          // the call was cancelled unanswered
    std::string failure;             // why the last call granted nothing
    std::unique_ptr<GCancellable, CancellableUnref> cancel;  // of the call out
    std::thread caller;              // waits for the answer
  };

  bool asking() const;  // with mu_ held
  bool holds() const;   // with mu_ held
  // Sends Inhibit to service `which` on a caller thread; with mu_ held.
  void ask(size_t which);
  // The caller thread's work: the call, and what its answer means now.
  void await_answer(size_t which, GDBusConnection* bus, GCancellable* cancel, GVariant* args);
  // Cancels the calls still out and joins their threads.
  void end_callers();

  Report report_;
  BusConnection connection_;  // made at a take(); used by the owner's thread
  mutable std::mutex mu_;     // guards the members below
  std::condition_variable_any answered_;
  bool wanted_ = false;  // between a take() and the release() after it
  std::array<Lock, 2> locks_;  // gnome-session's, then the power management's
};
}  // namespace kavro::sonotap
