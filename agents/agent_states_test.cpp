// agents/agent_states_test.cpp
#include "agents/agent_states.h"

#include <gtest/gtest.h>

#include <regex>

namespace kavro::agents {
namespace {

// A second state made right after the first must still get a different token; the 64-character
// pattern follows from 32 random bytes, each written as two lowercase hex digits.
TEST(AgentStates, McpTokenIsFreshRandomHex) {
  DesktopMcpState a;
  DesktopMcpState b;
  EXPECT_FALSE(a.config().enabled);
  EXPECT_EQ(a.config().port, 27125);
  EXPECT_TRUE(std::regex_match(a.config().token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a.config().token, b.config().token);
}

}  // namespace
}  // namespace kavro::agents
