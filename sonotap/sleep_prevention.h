// sonotap/sleep_prevention.h
// The activity that keeps the machine from idle sleep while a capture runs:
// begun at capture start-up and on resume, ended on pause and at shutdown.
// It holds every inhibitor it is given (logind's and the desktop's, see
// sleep_inhibitor.h). Keeping the machine awake is a courtesy, never a
// condition: each lock is taken and given back on a thread of its own, so
// neither the capture's start, nor a signal, nor another lock ever waits on
// a bus, and end() abandons a take still under way, so its release follows
// at once.
// Where a lock cannot be taken it reports one line to `report` and the
// capture goes on:
//   - while another lock is held, the line names only the locks not taken
//     and why: "keeping the machine awake with the lock of logind; not
//     taken: desktop: ...";
//   - when none is held, "cannot keep the machine awake during the capture
//     (<each failure>); it may sleep; recording anyway".
// Each kind of line is said once per capture, the first time it holds, and
// the first kind not after the second; later begin()s try again. A lock's
// later news (a lock granted after its take stopped waiting, an answer that
// never came) goes to `report` as the inhibitor says it.
//
//   SleepPrevention awake(std::move(inhibitors), write_line_to_stderr);
//   awake.begin();  ...  awake.end();
// Threading: begin() and end() from one thread at a time (sonotap's main
// thread); `report` is called on a worker or an inhibitor's own thread, one
// call at a time. Owns the inhibitors; the destructor ends the activity and
// waits until its releases are sent and every inhibitor is closed (at most
// one bus limit more, for answers still due).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "sonotap/core/serial_queue.h"
#include "sonotap/sleep_inhibitor.h"

namespace kavro::sonotap {

class SleepPrevention {
 public:
  SleepPrevention(std::vector<std::unique_ptr<SleepInhibitor>> inhibitors,
                  std::function<void(const std::string&)> report);
  ~SleepPrevention();
  SleepPrevention(const SleepPrevention&) = delete;
  SleepPrevention& operator=(const SleepPrevention&) = delete;

  // Takes every inhibitor not held, on the worker; returns at once. Does
  // nothing while begun.
  void begin();
  // Abandons a take under way and releases every inhibitor, on the worker;
  // returns at once.
  void end();
  // Waits until the worker has carried out every begin() and end() so far.
  void settle();

 private:
  struct Round;  // the takes of one begin()
  void take_one(size_t index, const std::shared_ptr<Round>& round);
  void report(const std::vector<std::string>& failures, const std::vector<const char*>& held);

  std::vector<std::unique_ptr<SleepInhibitor>> inhibitors_;  // each used on its worker only
  std::function<void(const std::string&)> report_;
  std::mutex report_mu_;            // guards the two below and calls of report_
  bool said_some_missing_ = false;
  bool said_may_sleep_ = false;
  std::mutex mu_;                   // guards the two below
  bool begun_ = false;
  std::stop_source stop_;  // of the current begin()
  // One per inhibitor, in the same order; last: joined first.
  std::vector<std::unique_ptr<SerialQueue>> workers_;
};

}  // namespace kavro::sonotap
