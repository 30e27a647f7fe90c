// agents/calendar/eds_presence.h
// Whether evolution-data-server is on the session bus, for every calendar
// store the program connects: one look at a time per bus address, shared by
// the callers that come while it is under way, and a bus that did not answer
// remembered for kSilenceKept (on the injected clock), during which the
// desktop's calendar is passed over at once. A bus that answers is asked
// again at every look. Built once by the program's start-up; close() at its
// end cancels the look under way. Thread-safe; look() blocks for up to the
// probe's limit.
//
//   EdsPresence presence(std::make_unique<GioEdsBusProbe>(), clock);
//   if (presence.look(address) == EdsOnBus::kPresent) ... EdsCalendarStore ...
//   presence.close();  // at the program's end
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/calendar/eds_bus_probe.h"
#include "base/clock.h"

namespace kavro::agents::calendar {

class EdsPresence {
 public:
  // How long a bus that did not answer is passed over before it is asked again.
  static constexpr std::chrono::minutes kSilenceKept{1};

  // `clock` outlives the object.
  EdsPresence(std::unique_ptr<EdsBusProbe> probe, const Clock& clock);
  ~EdsPresence();
  EdsPresence(const EdsPresence&) = delete;
  EdsPresence& operator=(const EdsPresence&) = delete;

  // The bus's answer: the probe's, or the look under way for `address`, or
  // kSilent at once while a silence is remembered. The first silence after an
  // answer logs one warning ("[calendar] the session bus at <address> did not
  // answer within 5 s; the desktop's calendar is passed over for 1 min").
  // kCancelled once close() was called.
  EdsOnBus look(const std::string& address);

  // Cancels the look under way (its callers get kCancelled at once) and every
  // later one. Any thread.
  void close();

  // Callers waiting now for a look another caller started, for tests.
  int sharing() const;

 private:
  struct Look;  // one question under way

  const std::unique_ptr<EdsBusProbe> probe_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  bool closed_ = false;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<Look>> looking_;  // by address, guarded by mu_
  // When each silent bus was found silent; guarded by mu_.
  std::map<std::string, std::chrono::steady_clock::time_point> silent_since_;
  int sharing_ = 0;  // guarded by mu_
};

}  // namespace kavro::agents::calendar
