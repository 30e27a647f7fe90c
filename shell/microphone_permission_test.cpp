// shell/microphone_permission_test.cpp
// The microphone permission: granted while the audio server answers, "not
// determined" while it cannot be reached; against a private PulseAudio
// server and against a socket where none listens.
#include "shell/microphone_permission.h"

#include <gtest/gtest.h>

#include "shell/desktop_gui_test_fixture.h"
#include "shell/microphone_permission_fake.h"
#include "shell/microphone_permission_pulse.h"
#include "testing/require_tools.h"

namespace kavro::mic_permission {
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
  KAVRO_REQUIRE_PROGRAMS("pulseaudio");
  const std::filesystem::path pulseaudio = *kavro::testing::find_program("pulseaudio");
  kavro::testing::TempDir dir;
  const std::filesystem::path socket = dir / "native";
  shell::test::Env env = shell::test::private_env(dir);
  shell::test::Child server(
      pulseaudio,
      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
       "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1", "-L",
       "module-null-sink"},
      env, dir / "pulseaudio");
  ASSERT_TRUE(shell::test::poll_until([&] { return std::filesystem::exists(socket); }, 30s))
      << server.err_text();

  PulseServerProbe probe("unix:" + socket.string());
  // The socket may be bound a moment before the server accepts clients.
  EXPECT_TRUE(shell::test::poll_until([&] { return probe.reachable(); }, 30s)) << server.err_text();
  EXPECT_EQ(request_access(probe), kAuthorized);

  server.signal(SIGTERM);
  ASSERT_TRUE(server.wait_exit(30s).has_value());
  EXPECT_EQ(request_access(probe), kNotDetermined);
}

}  // namespace
}  // namespace kavro::mic_permission
