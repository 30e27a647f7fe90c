// agents/calendar/eds_bus_probe.h
// The question whether evolution-data-server is on a session bus, asked of
// the bus itself. The Linux realisation asks over GDBus
// (gio_eds_bus_probe.h); tests use FakeEdsBusProbe (fake_eds_bus_probe.h).
// EdsPresence (eds_presence.h) shares and remembers the answers.
// ask() blocks for up to limit(); cancel() may be called from any thread.
//
//   GioEdsBusProbe probe;
//   if (probe.ask(address) == EdsOnBus::kPresent) ... libecal may be used ...
#pragma once

#include <chrono>
#include <string>

namespace kavro::agents::calendar {

enum class EdsOnBus {
  kPresent,    // the source registry and the calendar factory are there
  kAbsent,     // the bus answered without them, or cannot be reached
  kSilent,     // the bus took the connection and did not answer within limit()
  kCancelled,  // cancel() ended the question first
};

class EdsBusProbe {
 public:
  virtual ~EdsBusProbe() = default;
  // Asks the bus at `address`; blocks for up to limit().
  virtual EdsOnBus ask(const std::string& address) = 0;
  // Ends every ask under way at once, and makes every later one end at once,
  // as kCancelled. Thread-safe.
  virtual void cancel() = 0;
  // The longest an ask waits for the bus.
  virtual std::chrono::milliseconds limit() const = 0;
};

}  // namespace kavro::agents::calendar
