// sonotap/sonotap_pulse_test.cpp
// The PulseAudio input against a private PulseAudio server that each test
// starts: null sinks "speakers" (the default output) and "micfeed", and the
// remapped source "mic" on micfeed's monitor as the default microphone, fed
// by paplay. Also the permission provider against that server and without
// one, and a capture in which one source's first data comes late.
#include <gtest/gtest.h>
#include <signal.h>

#include "sonotap/core/wav_reader.h"
#include "sonotap/event_writer.h"
#include "sonotap/sonotap_test_support.h"
#include "testing/pulse_server.h"

namespace kavro::sonotap {
namespace {

using namespace test;

std::unique_ptr<testing::PulseServer> start_server() {
  auto server = testing::PulseServer::start({
      "module-null-sink sink_name=speakers",
      "module-null-sink sink_name=micfeed",
      "module-remap-source source_name=mic master=micfeed.monitor",
      "module-remap-source source_name=mic2 master=micfeed.monitor",
  });
  EXPECT_TRUE(server.ok()) << server.error();
  if (!server.ok()) return nullptr;
  for (const auto& args : std::vector<std::vector<std::string>>{{"set-default-sink", "speakers"},
                                                                {"set-default-source", "mic"}}) {
    auto done = (*server)->pactl(args);
    EXPECT_TRUE(done.ok()) << done.error();
  }
  return std::move(server).value();
}

double db_of(int16_t peak) { return 20 * std::log10(std::max<int>(peak, 1) / 32767.0); }

TEST(SonotapPulseTest, BothSourcesDeliverFramesAtThePlayedLevel) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_server();
  ASSERT_TRUE(pulse);
  testing::TempDir fixtures;
  // 30 s, longer than the test runs: the players are killed at the end.
  write_wav(fixtures / "system.wav", 48000, 2, tone(500, 0.5f, 30, 48000, 2));
  write_wav(fixtures / "mic.wav", 48000, 2, tone(1000, 0.25f, 30, 48000, 2));

  CaptureRun run;
  auto env = pulse->client_env();
  env["SONOTAP_INPUT"] = "pulse";
  run.start({}, env);
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value()) << run.process->stderr_text();
  EXPECT_EQ((*ready)["microphone"], true);
  EXPECT_EQ((*ready)["systemAudio"], true);
  EXPECT_EQ((*ready)["microphoneCaptureDeviceID"], "mic");
  EXPECT_TRUE((*ready)["microphoneCaptureDeviceName"].is_string());

  auto system_player = pulse->paplay("speakers", (fixtures / "system.wav").string());
  auto mic_player = pulse->paplay("micfeed", (fixtures / "mic.wav").string());
  ASSERT_TRUE(system_player.ok()) << system_player.error();
  ASSERT_TRUE(mic_player.ok()) << mic_player.error();
  // Once both sources carry the tones, take another second of frames.
  auto loud = [](const testing::SocketListener::Frames& frames, uint8_t source, int16_t level) {
    for (const auto& f : frames) {
      if (f.source != source) continue;
      for (int16_t s : f.samples) {
        if (std::abs(s) > level) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(run.listener->wait_until(
      [&](const auto& frames) { return loud(frames, 0, 4000) && loud(frames, 1, 8000); },
      kEventWait));
  const size_t mic_from = run.frames_of(0).size();
  const size_t system_from = run.frames_of(1).size();
  ASSERT_TRUE(run.wait_for_frames(0, mic_from + 50));
  ASSERT_TRUE(run.wait_for_frames(1, system_from + 50));
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);

  // The played peaks: -12 dBFS on the microphone, -6 dBFS on system audio.
  EXPECT_NEAR(db_of(peak_of(run.frames_of(0), mic_from)), -12.0, 1.0);
  EXPECT_NEAR(db_of(peak_of(run.frames_of(1), system_from)), -6.0, 1.0);
  expect_frame_stream(run.frames_of(0));
  expect_frame_stream(run.frames_of(1));
  float mic_level = 0, system_level = 0;
  for (const Json& e : run.process->events()) {
    if (e["event"] != "levels") continue;
    mic_level = std::max(mic_level, e["mic"].get<float>());
    system_level = std::max(system_level, e["system"].get<float>());
  }
  EXPECT_NEAR(mic_level, 0.25, 0.03);
  EXPECT_NEAR(system_level, 0.5, 0.05);
  for (const char* f :
       {"mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav", "master.wav"}) {
    EXPECT_TRUE(inspect_wav(run.out / f).header_valid) << f;
  }
}

// Energy of 10 ms (480 frames) from `frame` of channel 0 of interleaved samples.
double energy_10ms(const std::vector<int16_t>& samples, int channels, size_t frame) {
  double e = 0;
  for (size_t j = frame; j < frame + 480; ++j) {
    const double v = samples[j * static_cast<size_t>(channels)];
    e += v * v;
  }
  return e;
}

TEST(SonotapPulseTest, TheMasterCarriesASourceWhoseFirstDataCameLate) {
  KAVRO_REQUIRE_PULSE();
  struct Case {
    const char* late;  // SONOTAP_FAULT_LATE_SOURCE
  };
  for (const Case& c : {Case{"mic:1.9"}, Case{"system:1.0"}}) {
    SCOPED_TRACE(c.late);
    auto pulse = start_server();
    ASSERT_TRUE(pulse);
    testing::TempDir fixtures;
    // Two tones whose energies add up in every 10 ms: 5 and 10 whole periods.
    // 30 s, longer than the test runs: the players are killed at the end.
    write_wav(fixtures / "system.wav", 48000, 2, tone(500, 0.25f, 30, 48000, 2));
    write_wav(fixtures / "mic.wav", 48000, 2, tone(1000, 0.25f, 30, 48000, 2));
    auto system_player = pulse->paplay("speakers", (fixtures / "system.wav").string());
    auto mic_player = pulse->paplay("micfeed", (fixtures / "mic.wav").string());
    ASSERT_TRUE(system_player.ok()) << system_player.error();
    ASSERT_TRUE(mic_player.ok()) << mic_player.error();

    CaptureRun run;
    auto env = pulse->client_env();
    env["SONOTAP_INPUT"] = "pulse";
    env["SONOTAP_FAULT_LATE_SOURCE"] = c.late;
    run.start({}, env);
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    // Six seconds of both sources on the frame socket.
    ASSERT_TRUE(run.wait_for_frames(0, 300));
    ASSERT_TRUE(run.wait_for_frames(1, 300));
    ASSERT_TRUE(run.process->signal(SIGTERM).ok());
    auto status = run.process->wait(kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 0);

    auto mic = WavReader::open(run.out / "mic_raw.wav");
    auto system = WavReader::open(run.out / "system_raw.wav");
    auto master = WavReader::open(run.out / "master.wav");
    ASSERT_TRUE(mic && system && master);
    const size_t frames = master->frame_count();
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(mic->frame_count()), 48 * 50.0);
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(system->frame_count()), 48 * 50.0);
    // Wherever a track has its tone, the master has it too: its energy is
    // the sum of both tracks' energies, not one track's alone.
    const size_t end = std::min({frames, mic->frame_count(), system->frame_count()});
    const double level = 0.1 * 480 * (0.25 * 32767) * (0.25 * 32767) / 2;
    size_t windows = 0;
    std::vector<size_t> short_ms;
    for (size_t f = 0; f + 480 <= end; f += 480) {
      const double m = energy_10ms(mic->samples, 1, f);
      const double s = energy_10ms(system->samples, 2, f);
      if (m < level && s < level) continue;
      ++windows;
      if (energy_10ms(master->samples, 2, f) < 0.75 * (m + s)) short_ms.push_back(f / 48);
    }
    EXPECT_GT(windows, 200u);
    EXPECT_TRUE(short_ms.empty()) << short_ms.size() << " stretches of 10 ms lack a track, from "
                                  << (short_ms.empty() ? 0 : short_ms.front()) << " ms to "
                                  << (short_ms.empty() ? 0 : short_ms.back()) << " ms";
  }
}

TEST(SonotapPulseTest, SwitchingTheDefaultSourceRestartsWithANewReady) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_server();
  ASSERT_TRUE(pulse);
  CaptureRun run;
  auto env = pulse->client_env();
  env["SONOTAP_INPUT"] = "pulse";
  run.start({"--aec"}, env);
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value()) << run.process->stderr_text();
  EXPECT_EQ((*ready)["microphoneCaptureDeviceID"], "mic");
  ASSERT_TRUE(run.wait_for_frames(0, 10));

  auto switched = pulse->pactl({"set-default-source", "mic2"});
  ASSERT_TRUE(switched.ok()) << switched.error();
  auto diagnostic = run.process->wait_for_event("diagnostic", kEventWait);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ((*diagnostic)["message"], "Default microphone changed; restarting capture.");
  const int first = run.process->index_of("ready");
  auto again = run.process->wait_for_event("ready", kEventWait, static_cast<size_t>(first) + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["microphoneCaptureDeviceID"], "mic2");
  const size_t before = run.frames_of(0).size();
  ASSERT_TRUE(run.wait_for_frames(0, before + 10));

  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  expect_frame_stream(run.frames_of(0));
  EXPECT_EQ(run.process->index_of("error"), -1);
}

TEST(SonotapPulseTest, PermissionsFollowTheServer) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_server();
  ASSERT_TRUE(pulse);
  auto granted = testing::SonotapProcess::run(sonotap_binary(), {"--permission-status"},
                                              pulse->client_env(), 60s);
  ASSERT_TRUE(granted.ok()) << granted.error();
  EXPECT_EQ(
      Json::parse(granted->stdout_text),
      (Json{{"event", "permissionStatus"}, {"microphone", "granted"}, {"systemAudio", "granted"}}));

  // No server at that address: both denied, and a capture exits 4.
  testing::TempDir nowhere;
  std::map<std::string, std::string> env = {{"PULSE_SERVER", "unix:" + (nowhere / "none").string()},
                                            {"PULSE_RUNTIME_PATH", nowhere.path().string()},
                                            {"XDG_RUNTIME_DIR", nowhere.path().string()}};
  auto denied = testing::SonotapProcess::run(sonotap_binary(), {"--permission-status"}, env, 60s);
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_EQ(
      Json::parse(denied->stdout_text),
      (Json{{"event", "permissionStatus"}, {"microphone", "denied"}, {"systemAudio", "denied"}}));
  auto capture = testing::SonotapProcess::run(
      sonotap_binary(), {"--socket", (nowhere / "s").string(), "--out", (nowhere / "o").string()},
      env, 60s);
  ASSERT_TRUE(capture.ok()) << capture.error();
  EXPECT_EQ(capture->status.exit_code, 4);
  EXPECT_EQ(Json::parse(capture->stdout_text),
            (Json{{"event", "error"}, {"message", kMicrophonePermissionMessage}}));
}

}  // namespace
}  // namespace kavro::sonotap
