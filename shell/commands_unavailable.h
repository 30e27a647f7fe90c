// shell/commands_unavailable.h
// The commands whose bodies are not part of this build yet. Each answers
// "<name>: not available in this build" once its arguments decoded. When a
// subsystem brings a body, its command leaves this list in the same change
// that plugs the body in (check_bodies() refuses a listed command that has a
// body, and a command that has neither).
#pragma once

#include <array>
#include <string_view>

namespace kavro::shell {

// Every command of this build has its body.
inline constexpr std::array<std::string_view, 0> kUnavailableCommands{};

}  // namespace kavro::shell
