// testing/loopback_ports.h
// Ports on 127.0.0.1 for test servers that bind by themselves (Apache,
// nginx): one that was free a moment ago, and whether one accepts now.
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>

namespace kavro::testing {

// A port that was free a moment ago on 127.0.0.1; 0 when none was found.
uint16_t free_loopback_port();
// Whether a TCP connection to 127.0.0.1:<port> is accepted.
bool loopback_port_accepts(uint16_t port);

}  // namespace kavro::testing
