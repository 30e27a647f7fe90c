// agents/agent_states.h
// The agent bridges' shared state: the local agent endpoint's settings and
// the ZoziZizer relay's connection table. Each object is created once by the
// program's services and shared by reference for the life of the process;
// every method may be called from any thread (each mutable member sits behind
// the mutex named beside it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kavro::agents {

// The ZoziZizer relay's open connections by handle. The relay arrives with the
// agent-bridges subsystem; until then the table is always empty.
class ZoziZizerAcpState {
 public:
  // Closes every connection opened by the window `label`.
  void close_owner(std::string_view label) { (void)label; }
};

// The local agent endpoint's settings.
struct DesktopMcpConfig {
  bool enabled = false;
  uint16_t port = 27125;
  std::string token;  // 64 lowercase hexadecimal characters
};

class DesktopMcpState {
 public:
  DesktopMcpState();  // default settings with a fresh random token
  DesktopMcpConfig config() const;

 private:
  mutable std::mutex inner_mu_;  // guards config_
  DesktopMcpConfig config_;
};

// 32 random bytes as 64 lowercase hexadecimal characters. Throws when the
// system's random source fails.
std::string random_hex_token();

}  // namespace kavro::agents
