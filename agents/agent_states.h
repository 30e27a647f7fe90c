// agents/agent_states.h
// The ZoziZizer relay's connection table, one of the agent bridges' shared
// state objects (the local agent endpoint's is agents/mcp_state.h). Created
// once by the program's services and shared by reference for the life of the
// process; every method may be called from any thread.
#pragma once

#include <string_view>

namespace kavro::agents {

// The ZoziZizer relay's open connections by handle. The relay arrives with the
// agent-bridges subsystem; until then the table is always empty.
class ZoziZizerAcpState {
 public:
  // Closes every connection opened by the window `label`.
  void close_owner(std::string_view label) { (void)label; }
};

}  // namespace kavro::agents
