// base/exit_watchdog.h
// The program's answer to SIGTERM and SIGINT, whatever holds its main thread.
// A signal asks for the orderly end (the event loop's quit); when the event
// loop has not begun that end within `bound` of the first signal (the main
// thread waits without limit inside a toolkit, or the signal came before the
// loop exists), the end the program left for that case runs off the main
// thread and ends the process.
//
//   ExitWatchdog watchdog(timer, std::chrono::seconds(3), [] { ::_exit(0); });
//   watchdog.attach({[&] { app.exit(0); }, [&] { stop_children(); }});
//   hooks.on_exit = [&] { watchdog.orderly_end_began(); };
//   ...
//   watchdog.detach();  // before what the actions use goes
//
// Thread-safe. The actions run on the thread that calls on_signal() or runs
// the timer's tasks; `ask_orderly_end` must not block.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/task_runner.h"

namespace kavro {

class ExitWatchdog {
 public:
  struct Actions {
    // Asks the event loop for the orderly end; must not block.
    std::function<void()> ask_orderly_end;
    // What must end cleanly without the event loop (bounded), before the
    // process ends.
    std::function<void()> end_without_loop;
  };

  // `timer` runs the bound's check; `end_process` ends the process (it does
  // not return in the program).
  ExitWatchdog(TaskRunner& timer, std::chrono::milliseconds bound,
               std::function<void()> end_process);

  // Installs the actions. When a signal came already, the orderly end is
  // asked at once (the bound still counts from the signal).
  void attach(Actions actions);
  // Removes the actions; waits while end_without_loop runs.
  void detach();

  // A SIGTERM or SIGINT: asks for the orderly end (again on each signal);
  // the first one starts the bound.
  void on_signal();
  // The event loop has begun the orderly end, for a signal or not: from now
  // on the orderly end, whose waits have limits of their own, is left to
  // finish (a recording's save is not cut short).
  void orderly_end_began();

 private:
  void check();

  TaskRunner& timer_;
  const std::chrono::milliseconds bound_;
  const std::function<void()> end_process_;
  // Held while an action runs, so that detach() never lets go of what one uses.
  std::mutex mu_;  // guards everything below
  Actions actions_;
  bool signalled_ = false;
  bool orderly_began_ = false;
  bool ending_ = false;
};

}  // namespace kavro
