// testing/loopback_ports.h
// Ports on 127.0.0.1 for test servers that bind by themselves (Apache,
// nginx): one that was free a moment ago, whether one accepts now, and the
// wait for a started server to listen. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "base/child_process.h"
#include "base/status.h"

namespace kavro::testing {

// A port that was free a moment ago on 127.0.0.1; 0 when none was found.
uint16_t free_loopback_port();
// Whether a TCP connection to 127.0.0.1:<port> is accepted.
bool loopback_port_accepts(uint16_t port);
// Waits up to about 5 s until every port accepts. Fails with "<name> ended:
// <stderr><error log>" when the server ends first, and "<name> did not listen:
// <error log>" when the time runs out.
Status wait_until_listening(ChildProcess& server, std::initializer_list<uint16_t> ports,
                            const std::string& name, const std::filesystem::path& error_log);

}  // namespace kavro::testing
