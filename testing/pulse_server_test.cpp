// testing/pulse_server_test.cpp
// The private audio server as the tests that stop it rely on it: a server
// stopped on purpose stays stopped whatever job control does to the tests'
// own process group.
#include "testing/pulse_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testing/eventually.h"
#include "testing/stopped_process.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

TEST(PulseServer, AStoppedServerStaysStoppedWhenTheTestsGroupIsContinued) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = PulseServer::start({"module-null-sink sink_name=speakers"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  StoppedProcess stopped((*pulse)->pid());
  ASSERT_TRUE(eventually([&] { return stopped.still_stopped(); }, 30s));
  // What a shell's `fg` or `bg` sends, and the kernel when a group with a
  // stopped member is orphaned: SIGCONT to every process of the group (it
  // changes nothing for one that runs). It takes effect as it is sent.
  ASSERT_EQ(::kill(0, SIGCONT), 0);
  EXPECT_TRUE(stopped.still_stopped());
  // The server answers again once the test lets it go.
}

}  // namespace
}  // namespace kavro::testing
