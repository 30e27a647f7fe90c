// agents/calendar/gio_eds_bus_probe.h
// Asks a session bus over GDBus whether EDS's source registry and calendar
// factory are on it, running or ready to be started by D-Bus activation: over
// a connection of its own, waiting at most 5 s for the whole exchange (the
// connection, Hello and both lists). Each ask runs on its caller's thread in
// a main context of its own; cancel() may come from any thread.
//
//   GioEdsBusProbe probe;
//   EdsOnBus answer = probe.ask(*session_bus_address());
#pragma once

#include <memory>

#include "agents/calendar/eds_bus_probe.h"

namespace kavro::agents::calendar {

class GioEdsBusProbe final : public EdsBusProbe {
 public:
  GioEdsBusProbe();
  ~GioEdsBusProbe() override;
  GioEdsBusProbe(const GioEdsBusProbe&) = delete;
  GioEdsBusProbe& operator=(const GioEdsBusProbe&) = delete;

  // kAbsent also when the bus cannot be reached at all.
  EdsOnBus ask(const std::string& address) override;
  void cancel() override;
  std::chrono::milliseconds limit() const override;

 private:
  struct Impl;  // the asks under way; only gio_eds_bus_probe.cpp sees GLib
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::agents::calendar
