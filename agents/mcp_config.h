// agents/mcp_config.h
// The local agent endpoint's settings (`desktop_mcp::Config`): on/off switch,
// TCP port on 127.0.0.1 and the bearer token, with their file form, one
// compact JSON object {"enabled","port","token"} in "desktop-mcp.json".
// Pure functions; safe from any thread.
//
//   Config config = default_config();                 // off, 27125, fresh token
//   std::string text = config_text(config);           //
//   {"enabled":false,"port":27125,"token":"..."} Result<Config> back = parse_config(text);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace kavro::agents::desktop_mcp {

inline constexpr uint16_t kDefaultPort = 27125;
inline constexpr size_t kTokenBytes = 64;
inline constexpr char kSettingsFile[] = "desktop-mcp.json";

struct Config {
  bool enabled = false;
  uint16_t port = kDefaultPort;
  std::string token;
  friend bool operator==(const Config&, const Config&) = default;
};

// Two fresh UUIDv4 without hyphens: 64 lowercase hexadecimal characters.
std::string fresh_token();

// Off, port 27125, a fresh token.
Config default_config();

// {"enabled", "port", "token"} in that order.
OrderedJson to_json(const Config& config);
// The file's bytes: compact, no line break at the end.
std::string config_text(const Config& config);

// An object with the three members (others ignored, a repeated member
// refused) or an array [enabled, port, token]; a wrong type or a port outside
// 0..65535 is refused. The port and token are not checked further here.
Result<Config> parse_config(std::string_view text);

}  // namespace kavro::agents::desktop_mcp
