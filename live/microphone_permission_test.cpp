// live/microphone_permission_test.cpp
// The microphone permission: granted while the audio server answers, "not
// determined" while it cannot be reached; against a private PulseAudio
// server and against a socket where none listens.
#include "live/microphone_permission.h"

#include <gtest/gtest.h>

#include "live/microphone_permission_fake.h"
#include "live/microphone_permission_pulse.h"
#include "testing/pulse_server.h"
#include "testing/require_tools.h"

namespace kavro::live::mic_permission {
namespace {

using namespace std::chrono_literals;

TEST(MicrophonePermission, TheAnswerFollowsTheAudioServer) {
  FakeAudioServerProbe probe(true);
  EXPECT_EQ(request_access(probe), kAuthorized);
  probe.set_reachable(false);
  EXPECT_EQ(request_access(probe), kNotDetermined);
  EXPECT_EQ(probe.asked(), 2);  // nothing is remembered between calls
}

TEST(MicrophonePermission, NoServerListeningIsNotDetermined) {
  kavro::testing::TempDir dir;
  PulseServerProbe probe("unix:" + (dir / "no-server").string());
  EXPECT_FALSE(probe.reachable());
  EXPECT_EQ(request_access(probe), kNotDetermined);
}

TEST(MicrophonePermission, ARunningPulseAudioServerGrantsAccess) {
  KAVRO_REQUIRE_PULSE();
  Result<std::unique_ptr<kavro::testing::PulseServer>> pulse =
      kavro::testing::PulseServer::start({"module-null-sink sink_name=speakers"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  PulseServerProbe probe((*pulse)->client_env().at("PULSE_SERVER"));
  EXPECT_TRUE(probe.reachable()) << (*pulse)->log();
  EXPECT_EQ(request_access(probe), kAuthorized);

  pulse->reset();  // the server ends with its object
  EXPECT_EQ(request_access(probe), kNotDetermined);
}

}  // namespace
}  // namespace kavro::live::mic_permission
