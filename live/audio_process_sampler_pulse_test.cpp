// live/audio_process_sampler_pulse_test.cpp
// The stream-list sampler against a private PulseAudio server: a playing
// client is found once with its pid, application id and executable name; a
// recording client counts too; nothing is found once playback ends; a server
// that is not there is a failure with the query's text.
#include "live/audio_process_sampler_pulse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "testing/eventually.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

using namespace std::chrono_literals;

void write_silence_wav(const std::filesystem::path& path, int seconds) {
  const uint32_t rate = 8000, data = rate * 2 * seconds;
  std::string b = "RIFF";
  auto u32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&b](uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  b += "data";
  u32(data);
  b.append(data, '\0');
  std::ofstream(path, std::ios::binary) << b;
}

using kavro::testing::eventually;

TEST(PulseSampler, FindsPlayingAndRecordingClientsOnce) {
  KAVRO_REQUIRE_PULSE();
  KAVRO_REQUIRE_PROGRAMS("parec");
  testing::TempDir dir;
  write_silence_wav(dir.path() / "silence.wav", 30);
  auto pulse = testing::PulseServer::start({"module-null-sink sink_name=speakers"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  PulseAudioProcessSampler sampler((*pulse)->client_env().at("PULSE_SERVER"), 2s);

  Result<std::vector<ActiveProcess>> quiet = sampler.active_processes();
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_TRUE(quiet->empty());

  auto player = (*pulse)->paplay("speakers", (dir.path() / "silence.wav").string(),
                                 {"--property=application.id=org.example.meet.client"});
  ASSERT_TRUE(player.ok()) << player.error();
  std::vector<ActiveProcess> seen;
  ASSERT_TRUE(eventually([&] {
    Result<std::vector<ActiveProcess>> s = sampler.active_processes();
    if (s.ok()) seen = *s;
    return !seen.empty();
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pid, static_cast<uint32_t>(player->pid()));
  EXPECT_EQ(seen[0].bundle_id, "org.example.meet.client");
  EXPECT_EQ(seen[0].name, "pacat");  // paplay is a link to pacat: /proc/<pid>/exe names the file

  // A recording stream of another process is running input.
  ProcessOptions rec;
  rec.argv = {"parec", "--device=speakers.monitor", "--raw", "/dev/null"};
  rec.set_env = (*pulse)->client_env();
  rec.stdout_mode = Stdio::kNull;
  auto recorder = ChildProcess::spawn(rec);
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  ASSERT_TRUE(eventually([&] {
    Result<std::vector<ActiveProcess>> s = sampler.active_processes();
    return s.ok() && s->size() == 2;
  }));
  Result<std::vector<ActiveProcess>> both = sampler.active_processes();
  ASSERT_TRUE(both.ok());
  EXPECT_NE((*both)[0].pid, static_cast<uint32_t>(player->pid()));  // record streams come first
  EXPECT_EQ((*both)[1].pid, static_cast<uint32_t>(player->pid()));

  ASSERT_TRUE(player->kill().ok());
  ASSERT_TRUE(recorder->kill().ok());
  EXPECT_TRUE(eventually([&] {
    Result<std::vector<ActiveProcess>> s = sampler.active_processes();
    return s.ok() && s->empty();
  }));
}

TEST(PulseSampler, AServerThatIsNotThereIsAFailure) {
  testing::TempDir dir;
  PulseAudioProcessSampler sampler("unix:" + (dir.path() / "no-such-socket").string(), 2s);
  Result<std::vector<ActiveProcess>> sample = sampler.active_processes();
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error(), "process list query failed: Connection refused");
  EXPECT_EQ(sampler.coarse_fallback(), std::nullopt);
}

}  // namespace
}  // namespace kavro::live
