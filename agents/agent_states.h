// agents/agent_states.h
// The agent bridges' shared state objects, for the program's composition
// root: the ZoziZizer relay's connection table (agents/zozizizer_acp.h) and
// the local agent endpoint's (agents/mcp_state.h). Each is created once and
// shared by reference for the life of the process.
#pragma once

#include "agents/zozizizer_acp.h"
