// sonotap/sonotap_pulse_test.cpp
// The PulseAudio input against a private PulseAudio server that each test
// starts: null sinks "speakers" (the default output) and "micfeed", and the
// remapped source "mic" on micfeed's monitor as the default microphone, fed
// by paplay. Also the permission provider against that server, without one
// and while it stalls once, a capture in which one source's first data comes
// late, a stop while a stream still holds its first buffers, and a
// microphone stream that starts late with a wrong first latency reading.
#include <gtest/gtest.h>
#include <signal.h>

#include "sonotap/core/wav_reader.h"
#include "sonotap/event_writer.h"
#include "sonotap/sonotap_test_support.h"
#include "testing/eventually.h"
#include "testing/pulse_server.h"
#include "testing/stopped_process.h"

namespace kavro::sonotap {
namespace {

using namespace test;

// A private server with `modules`, "speakers" its default sink and "mic" its
// default source. By default the microphone hears a sink of its own
// ("micfeed"), with a second microphone on it.
std::unique_ptr<testing::PulseServer> start_server(
    const std::vector<std::string>& modules = {
        "module-null-sink sink_name=speakers",
        "module-null-sink sink_name=micfeed",
        "module-remap-source source_name=mic master=micfeed.monitor",
        "module-remap-source source_name=mic2 master=micfeed.monitor",
    }) {
  auto server = testing::PulseServer::start(modules);
  EXPECT_TRUE(server.ok()) << server.error();
  if (!server.ok()) return nullptr;
  for (const auto& args : std::vector<std::vector<std::string>>{{"set-default-sink", "speakers"},
                                                                {"set-default-source", "mic"}}) {
    auto done = (*server)->pactl(args);
    EXPECT_TRUE(done.ok()) << done.error();
  }
  return std::move(server).value();
}

// The environment of a capture from `pulse`'s server, and of one through the
// libpulse shim that delays and skews a stream (its KAVRO_PULSE_SHIM_* knobs
// set by the caller).
std::map<std::string, std::string> pulse_input(const testing::PulseServer& pulse) {
  auto env = pulse.client_env();
  env["SONOTAP_INPUT"] = "pulse";
  return env;
}
std::map<std::string, std::string> pulse_input_through_shim(const testing::PulseServer& pulse) {
  auto env = pulse_input(pulse);
  env["LD_PRELOAD"] = KAVRO_BINARY_DIR "/testing/pulse_shim/libkavro_pulse_late_stream.so";
  return env;
}

// The microphone is the speakers' monitor: both sources carry what is played.
const std::vector<std::string> kMicHearsTheSpeakers = {
    "module-null-sink sink_name=speakers",
    "module-remap-source source_name=mic master=speakers.monitor",
};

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
  auto env = pulse_input(*pulse);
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
    auto env = pulse_input(*pulse);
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
  auto env = pulse_input(*pulse);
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

// The audio server stops answering (SIGSTOP) while a capture is paused: the
// resume cannot start, and says so within its limits (the input's wait for
// the server, then the permission look). Once the server answers again, the
// next resume records, and its "resumed" line finds both permissions there:
// one stall is not held against the server for the rest of the capture.
TEST(SonotapPulseTest, AServerThatStalledOnceIsAskedAgainAtTheNextResume) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_server();
  ASSERT_TRUE(pulse);
  CaptureRun run;
  auto env = pulse_input(*pulse);
  run.start({}, env);
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait)) << run.process->stderr_text();
  ASSERT_TRUE(run.process->signal(SIGUSR1).ok());
  ASSERT_TRUE(run.process->wait_for_event("paused", kEventWait));
  {
    testing::StoppedProcess stopped(pulse->pid());
    ASSERT_TRUE(testing::eventually([&] { return stopped.still_stopped(); }, kEventWait));
    const size_t resumed_at = run.process->events().size();
    ASSERT_TRUE(run.process->signal(SIGUSR2).ok());
    // The resume's outcome either way: a "resumed" (the server answered after
    // all) fails the test at once instead of after the whole limit. The
    // input's wait and the permission look each run to their own limits
    // first: about 21 s, on a quiet machine and with twelve busy loops alike.
    auto outcome =
        run.process->wait_for_one_of({"error", "resumed"}, 10 * kEventWait, resumed_at);
    ASSERT_TRUE(outcome.has_value()) << run.process->stderr_text();
    ASSERT_EQ(outcome->value("event", ""), "error")
        << "the resume recorded: the stopped server answered";
    EXPECT_EQ((*outcome)["message"], kSystemAudioPermissionMessage);
    EXPECT_TRUE(stopped.still_stopped()) << "the audio server went on during the wait";
  }
  const size_t from = run.process->events().size();
  ASSERT_TRUE(run.process->signal(SIGUSR1).ok());
  ASSERT_TRUE(run.process->wait_for_event("paused", kEventWait, from));
  ASSERT_TRUE(run.process->signal(SIGUSR2).ok());
  auto resumed = run.process->wait_for_event("resumed", kEventWait, from);
  ASSERT_TRUE(resumed.has_value()) << run.process->stderr_text();
  EXPECT_EQ((*resumed)["microphone"], true);
  EXPECT_EQ((*resumed)["systemAudio"], true);
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  EXPECT_TRUE(run.process->wait(kExitWait).has_value());
}

// The sound of a track: where its first and last non-zero frames lie, the
// longest run of all-zero frames between them, and the first frame louder
// than `loud` (of full scale).
struct TrackSound {
  double first_s = -1;
  double last_s = -1;
  double longest_zero_run_s = 0;
  double first_loud_s = -1;
};

TrackSound sound_of(const fs::path& path, double loud) {
  TrackSound t;
  std::optional<WavReader> wav = WavReader::open(path);
  EXPECT_TRUE(wav.has_value()) << path;
  if (!wav) return t;
  const auto ch = static_cast<size_t>(wav->channels);
  const double rate = wav->sample_rate;
  auto silent = [&](size_t f) {
    for (size_t c = 0; c < ch; ++c) {
      if (wav->samples[f * ch + c] != 0) return false;
    }
    return true;
  };
  size_t first = wav->frame_count(), last = 0;
  for (size_t f = 0; f < wav->frame_count(); ++f) {
    if (silent(f)) continue;
    first = std::min(first, f);
    last = f;
    if (t.first_loud_s < 0 && std::abs(wav->samples[f * ch]) > loud * 32767) {
      t.first_loud_s = static_cast<double>(f) / rate;
    }
  }
  if (first > last) return t;
  t.first_s = static_cast<double>(first) / rate;
  t.last_s = static_cast<double>(last) / rate;
  size_t run = 0, longest = 0;
  for (size_t f = first; f <= last; ++f) {
    run = silent(f) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  t.longest_zero_run_s = static_cast<double>(longest) / rate;
  return t;
}

// A stop that comes while a stream still holds its first buffers (its time
// stamps have not settled: no fresh timing has come for it) keeps them: the
// microphone's audio up to the stop is in its track, at its time.
TEST(SonotapPulseTest, AStopKeepsTheBuffersAStreamStillHeld) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_server(kMicHearsTheSpeakers);
  ASSERT_TRUE(pulse);
  testing::TempDir fixtures;
  write_wav(fixtures / "tone.wav", 48000, 2, tone(440, 0.3f, 30, 48000, 2));
  auto player = pulse->paplay("speakers", (fixtures / "tone.wav").string());
  ASSERT_TRUE(player.ok()) << player.error();

  CaptureRun run;
  auto env = pulse_input_through_shim(*pulse);
  env["KAVRO_PULSE_SHIM_NO_FRESH_TIMING"] = "1";
  run.start({}, env);
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
      << run.process->stderr_text();
  // Half a second of the system audio's frames; the microphone's first 1.5 s
  // are held meanwhile.
  ASSERT_TRUE(run.listener->wait_until(
      [](const testing::SocketListener::Frames& frames) {
        for (const auto& f : frames) {
          if (f.source == 1 && f.elapsed_ms >= 500) return true;
        }
        return false;
      },
      kEventWait))
      << run.process->stderr_text();
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);

  const TrackSound mic = sound_of(run.out / "mic_raw.wav", 0.2);
  const TrackSound system = sound_of(run.out / "system_raw.wav", 0.2);
  ASSERT_GE(system.first_s, 0);
  ASSERT_GE(mic.first_s, 0) << "the microphone's held audio was not written";
  EXPECT_GT(mic.last_s - mic.first_s, 0.3);
  EXPECT_NEAR(mic.first_s, system.first_s, 0.1);
}

// A source whose first data comes late, with a first latency reading that
// makes it look 0.5 s older than it is (as a Bluetooth headset or a loaded
// sound server can): the microphone, through a libpulse shim preloaded into
// sonotap. The microphone is the speakers' monitor remapped, so both sources
// carry the same continuous tone, started before the capture as a user's
// speech would be (which makes the server's own first readings wrong too).
// Every track holds the tone without a hole, and both sources place the
// tone's step up in loudness at the same moment; also when the capture is
// starved of CPU for a moment while the wrong reading creeps back, and reads
// what came meanwhile in one burst.
TEST(SonotapPulseTest, ASourceThatStartsLateIsWrittenWithoutAHoleAtItsTime) {
  KAVRO_REQUIRE_PULSE();
  struct Case {
    const char* name;
    const char* stall_seconds;
  };
  for (const Case& c : {Case{"read as it comes", "0"}, Case{"read in a burst", "0.25"}}) {
    SCOPED_TRACE(c.name);
    auto pulse = start_server(kMicHearsTheSpeakers);
    ASSERT_TRUE(pulse);
    testing::TempDir fixtures;
    // 440 Hz at 0.2 of full scale for 3 s, then at 0.6; 30 s, longer than the
    // test runs.
    std::vector<float> samples = tone(440, 0.2f, 30, 48000, 2);
    for (size_t i = 3 * 48000 * 2; i < samples.size(); ++i) samples[i] *= 3;
    write_wav(fixtures / "tone.wav", 48000, 2, samples);
    auto player = pulse->paplay("speakers", (fixtures / "tone.wav").string());
    ASSERT_TRUE(player.ok()) << player.error();

    CaptureRun run;
    auto env = pulse_input_through_shim(*pulse);
    env["KAVRO_PULSE_SHIM_LATE_SECONDS"] = "1.7";
    env["KAVRO_PULSE_SHIM_LATENCY_ERROR_SECONDS"] = "0.5";
    env["KAVRO_PULSE_SHIM_STALL_SECONDS"] = c.stall_seconds;
    run.start({}, env);
    ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
        << run.process->stderr_text();
    // 6 s of both sources: past the start, and past where a late correction fell.
    ASSERT_TRUE(run.listener->wait_until(
        [](const testing::SocketListener::Frames& frames) {
          bool reached[2] = {false, false};
          for (const auto& f : frames) reached[f.source & 1] |= f.elapsed_ms >= 6000;
          return reached[0] && reached[1];
        },
        kEventWait))
        << run.process->stderr_text();
    ASSERT_TRUE(run.process->signal(SIGTERM).ok());
    auto status = run.process->wait(kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 0);

    for (const char* f :
         {"mic_raw.wav", "system_raw.wav", "mic_processed.wav", "system.wav", "master.wav"}) {
      const TrackSound t = sound_of(run.out / f, 0.4);
      EXPECT_GT(t.last_s - t.first_s, 3.0) << f;
      EXPECT_LT(t.longest_zero_run_s, 0.005) << f << ": zeros inside the tone";
    }
    const TrackSound mic = sound_of(run.out / "mic_raw.wav", 0.4);
    const TrackSound system = sound_of(run.out / "system_raw.wav", 0.4);
    ASSERT_GE(mic.first_loud_s, 0);
    ASSERT_GE(system.first_loud_s, 0);
    // A wrong first reading would place the microphone's step 0.5 s early.
    EXPECT_NEAR(mic.first_loud_s, system.first_loud_s, 0.1);
  }
}

}  // namespace
}  // namespace kavro::sonotap
