// base/exit_signals.h
// SIGTERM and SIGINT caught for the whole process from the first line of
// main, before any library or thread starts: the handlers only wake a thread
// of their own, which hands each signal to an ExitWatchdog (and runs its
// bound). So no thread of the process ever takes a signal's default action,
// even one started by a library, and a main thread held inside a toolkit
// never keeps the signal from being answered.
//
//   int main() {
//     auto signals = ExitSignals::install(std::chrono::seconds(3), [] { ::_exit(0); });
//     ... signals->watchdog().attach(...) ...
//     signals->stop();  // before the end's check that no thread is left
//   }
//
// Handlers, not a blocked signal mask: a mask would pass to every child a
// library starts without resetting it (a child started with SIGTERM blocked
// never ends on it), while caught signals go back to their default action in
// every program executed. One per process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/exit_watchdog.h"
#include "base/status.h"

namespace kavro {

class ExitSignals {
 public:
  // Installs the handlers (SA_RESTART) and starts the thread ("exit-signals").
  // Fails when the system has no pipe or thread to give, or on a second call.
  static Result<std::unique_ptr<ExitSignals>> install(std::chrono::milliseconds bound,
                                                      std::function<void()> end_process);
  ~ExitSignals();  // stop()
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  ExitWatchdog& watchdog();
  // Ends the thread (waiting while an end it runs goes on); a signal after
  // it is caught and dropped: the program is ending already.
  void stop();

  class Impl;

 private:
  explicit ExitSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro
