// agents/agent_states.cpp
#include "agents/agent_states.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace kavro::agents {

DesktopMcpState::DesktopMcpState() { config_.token = random_hex_token(); }

DesktopMcpConfig DesktopMcpState::config() const {
  std::lock_guard lock(inner_mu_);
  return config_;
}

std::string random_hex_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source is gone; nothing safe can be made without it.
    throw std::runtime_error("random token: the system random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace kavro::agents
