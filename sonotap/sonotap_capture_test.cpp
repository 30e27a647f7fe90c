// sonotap/sonotap_capture_test.cpp
// Captures of the real binary with the file input against a frame-socket
// listener: events, frames, pause and resume, a clean stop with complete
// tracks and a manifest the desktop reads, single-source captures, the end of
// the parent, and the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/track_manifest.h"
#include "audio/wav_repair.h"
#include "base/child_process.h"
#include "sonotap/core/aec_processor.h"
#include "sonotap/sonotap_test_support.h"

namespace kavro::sonotap {
namespace {

using namespace test;

// Two tone files: the microphone at 1 kHz, system audio at 500 Hz in stereo.
struct ToneFiles {
  testing::TempDir dir;
  std::map<std::string, std::string> env;
  explicit ToneFiles(double seconds = 20) {
    write_wav(dir / "mic.wav", 48000, 1, tone(1000, 0.25f, seconds));
    // Another rate and layout: the input converts it.
    write_wav(dir / "system.wav", 44100, 2, tone(500, 0.5f, seconds, 44100, 2));
    env = {{"SONOTAP_MIC_FILE", (dir / "mic.wav").string()},
           {"SONOTAP_SYSTEM_FILE", (dir / "system.wav").string()}};
  }
};

int count_events(testing::SonotapProcess& p, const std::string& name) {
  int n = 0;
  for (const Json& e : p.events()) n += e.value("event", "") == name;
  return n;
}

// Lets the main loop handle what was sent: waits for `count` more `levels` lines.
void wait_for_levels(testing::SonotapProcess& p, int count) {
  size_t from = p.events().size();
  for (int i = 0; i < count; ++i) {
    const int at = p.index_of("levels", from);
    if (at < 0) {
      ASSERT_TRUE(p.wait_for_event("levels", kEventWait, from).has_value());
      from = static_cast<size_t>(p.index_of("levels", from)) + 1;
    } else {
      from = static_cast<size_t>(at) + 1;
    }
  }
}

void expect_complete_tracks(const fs::path& out, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    const WavFacts facts = inspect_wav(out / f);
    EXPECT_TRUE(facts.header_valid) << f << " (" << facts.file_bytes << " bytes)";
  }
}

TEST(SonotapCaptureTest, DualChannelCaptureStreamsPausesResumesAndStopsCleanly) {
  ToneFiles files;
  CaptureRun run;
  run.start({"--aec", "--enhance", "2"}, files.env);
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value()) << run.process->stderr_text();
  EXPECT_EQ(*ready, (Json{{"event", "ready"},
                          {"microphone", true},
                          {"systemAudio", true},
                          {"dualChannel", true},
                          {"microphoneApi", "coreaudio"},
                          {"aec", true},
                          {"enhancement", 2},
                          {"enhancementActive", true},
                          {"microphoneCaptureDeviceID", "sonotap-file-microphone"},
                          {"microphoneCaptureDeviceName", "File microphone"}}));
  ASSERT_TRUE(run.wait_for_frames(0, 60));
  ASSERT_TRUE(run.wait_for_frames(1, 60));

  // Two pauses give one `paused`; the resume gives `resumed`.
  ASSERT_TRUE(run.process->signal(SIGUSR1).ok());
  auto paused = run.process->wait_for_event("paused", kEventWait);
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(run.process->signal(SIGUSR1).ok());
  wait_for_levels(*run.process, 2);
  EXPECT_EQ(count_events(*run.process, "paused"), 1);
  ASSERT_TRUE(run.process->signal(SIGUSR2).ok());
  auto resumed = run.process->wait_for_event("resumed", kEventWait);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ((*resumed)["aec"], true);
  const size_t before = run.frames_of(0).size();
  ASSERT_TRUE(run.wait_for_frames(0, before + 40));

  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  const std::vector<Json> events = run.process->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "stopped");
  EXPECT_GE(events.back()["elapsedMs"].get<uint64_t>(), (*paused)["elapsedMs"].get<uint64_t>());
  EXPECT_EQ(count_events(*run.process, "paused"), 1);
  EXPECT_EQ(count_events(*run.process, "resumed"), 1);
  EXPECT_EQ(count_events(*run.process, "error"), 0);

  // `levels` about every 200 ms, with the sources' levels while running.
  std::vector<uint64_t> times;
  float mic_peak = 0, system_peak = 0;
  for (const Json& e : events) {
    if (e["event"] != "levels") continue;
    times.push_back(e["elapsedMs"].get<uint64_t>());
    mic_peak = std::max(mic_peak, e["mic"].get<float>());
    system_peak = std::max(system_peak, e["system"].get<float>());
  }
  ASSERT_GE(times.size(), 5u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  std::vector<uint64_t> steps;
  for (size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  EXPECT_NEAR(static_cast<double>(steps[steps.size() / 2]), 200.0, 100.0);
  EXPECT_NEAR(mic_peak, 0.25, 0.01);
  EXPECT_NEAR(system_peak, 0.5, 0.02);

  // The socket is closed before `stopped`; every frame is whole and in order.
  EXPECT_TRUE(run.listener->wait_for_peer_close(kEventWait));
  EXPECT_EQ(run.listener->partial_bytes(), 0u);
  expect_frame_stream(run.frames_of(0));
  expect_frame_stream(run.frames_of(1));
  EXPECT_GT(peak_of(run.frames_of(1)), 14000);

  expect_complete_tracks(
      run.out, {"mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav", "master.wav"});
  EXPECT_EQ(inspect_wav(run.out / "system_raw.wav").channels, 2);
  EXPECT_EQ(inspect_wav(run.out / "mic_processed.wav").rate, 16000u);
  // The desktop program reads the manifest that the capture wrote.
  auto manifest = audio_contract::manifest::read_manifest(run.out / "tracks.json");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->engine, AecProcessor::engine_id());
  EXPECT_EQ(manifest->sample_rate, 48000u);
  ASSERT_EQ(manifest->tracks.size(), 4u);
  EXPECT_EQ(manifest->tracks[2].id, "mic_processed");
  EXPECT_EQ(manifest->tracks[3].file, "system.wav");
}

TEST(SonotapCaptureTest, PauseThenStopKeepsThePausedTimeAndResumeWithoutPauseDoesNothing) {
  ToneFiles files;
  CaptureRun run;
  run.start({}, files.env);
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value());
  ASSERT_TRUE(run.process->signal(SIGUSR2).ok());
  wait_for_levels(*run.process, 2);
  ASSERT_TRUE(run.process->signal(SIGUSR1).ok());
  auto paused = run.process->wait_for_event("paused", kEventWait);
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  auto stopped = run.process->wait_for_event("stopped", 0ms);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["elapsedMs"], (*paused)["elapsedMs"]);
  EXPECT_EQ(count_events(*run.process, "resumed"), 0);
  auto manifest = audio_contract::manifest::read_manifest(run.out / "tracks.json");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->engine, "none");
}

// A single-source capture closes its single-source sink before the recognition
// sinks: the frames cover every sample of the 16 kHz track, the last frame is
// the one padded frame, and every created track has a valid header.
TEST(SonotapCaptureTest, MicrophoneOnlyCaptureLeavesCompleteTracksAndNoManifest) {
  ToneFiles files;
  CaptureRun run;
  run.start({"--sources", "mic", "--aec"}, files.env);
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["aec"], false);
  EXPECT_EQ((*ready)["dualChannel"], false);
  ASSERT_TRUE(run.wait_for_frames(0, 50));
  ASSERT_TRUE(run.process->signal(SIGINT).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_TRUE(run.listener->wait_for_peer_close(kEventWait));

  expect_complete_tracks(run.out, {"mic.wav", "system.wav", "master.wav"});
  EXPECT_EQ(inspect_wav(run.out / "system.wav").file_bytes, 44u);
  EXPECT_EQ(inspect_wav(run.out / "master.wav").channels, 1);
  EXPECT_FALSE(fs::exists(run.out / "tracks.json"));
  EXPECT_TRUE(run.frames_of(1).empty());
  const auto frames = run.frames_of(0);
  expect_frame_stream(frames);
  ASSERT_FALSE(frames.empty());
  // The track holds silence up to the first frame's time, then what the frames carry.
  const uint64_t samples = inspect_wav(run.out / "mic.wav").frames - frames.front().elapsed_ms * 16;
  EXPECT_GE(frames.size() * 320, samples);
  EXPECT_LT((frames.size() - 1) * 320, samples);
}

TEST(SonotapCaptureTest, SystemOnlyCaptureLeavesAnEmptyClosedMicrophoneTrack) {
  ToneFiles files;
  CaptureRun run;
  run.start({"--sources", "system"}, files.env);
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["microphoneApi"], "screencapturekit");
  ASSERT_TRUE(run.wait_for_frames(1, 50));
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  expect_complete_tracks(run.out, {"mic.wav", "system.wav", "master.wav"});
  EXPECT_EQ(inspect_wav(run.out / "mic.wav").file_bytes, 44u);
  EXPECT_EQ(inspect_wav(run.out / "master.wav").channels, 2);
  expect_frame_stream(run.frames_of(1));
  EXPECT_GT(peak_of(run.frames_of(1)), 14000);
}

TEST(SonotapCaptureTest, ParentDeathEndsTheCaptureWithCompleteFiles) {
  ToneFiles files;
  CaptureRun run;
  // This test process adopts orphans, so it can reap sonotap once its parent
  // (a shell) is killed. Each test runs in its own process.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ProcessOptions o;
  o.argv = {"/bin/sh",
            "-c",
            "\"$0\" \"$@\" & echo $!; wait",
            sonotap_binary(),
            "--socket",
            run.listener->path().string(),
            "--out",
            run.out.string()};
  o.set_env = files.env;
  o.set_env["SONOTAP_INPUT"] = "file";
  o.stdout_mode = Stdio::kCapture;
  auto shell = ChildProcess::spawn(o);
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_TRUE(run.wait_for_frames(0, 25));
  (void)shell->wait_for(0ms);
  const pid_t sonotap = std::stoi(shell->stdout_text());
  ASSERT_TRUE(shell->kill().ok());
  ASSERT_TRUE(shell->wait().ok());

  const auto killed = std::chrono::steady_clock::now();
  int wstatus = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(sonotap, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - killed < kExitWait) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(reaped, sonotap) << "sonotap did not end after its parent";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  RecordProperty("exit_after_parent_ms", std::to_string(took.count()));
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  expect_complete_tracks(
      run.out, {"mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav", "master.wav"});
  EXPECT_TRUE(audio_contract::manifest::read_manifest(run.out / "tracks.json").ok());
}

// A capture killed outright (SIGKILL: nothing is closed) leaves each track
// holding the audio up to the kill: every frame that reached the socket is in
// the files too, sample for sample, once the desktop program's repair has
// rebuilt the all-zero headers. The frames of a batch go out only after its
// blocks were handed to the tracks, so the check needs no timing.
TEST(SonotapCaptureTest, KilledCaptureKeepsOnDiskEveryFrameItStreamed) {
  namespace wav = audio_contract::wav;
  ToneFiles files;
  CaptureRun run;
  run.start({"--aec"}, files.env);
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value())
      << run.process->stderr_text();
  ASSERT_TRUE(run.wait_for_frames(0, 60));
  ASSERT_TRUE(run.wait_for_frames(1, 60));
  ASSERT_TRUE(run.process->signal(SIGKILL).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  ASSERT_TRUE(run.listener->wait_for_peer_close(kEventWait));
  const auto mic = run.frames_of(0);
  const auto system = run.frames_of(1);
  ASSERT_FALSE(mic.empty());
  ASSERT_FALSE(system.empty());
  const uint64_t mic_end = mic.back().elapsed_ms + 20;
  const uint64_t system_end = system.back().elapsed_ms + 20;

  struct Track {
    const char* name;
    uint64_t streamed_until_ms;
    const std::vector<testing::ReceivedFrame>* frames;  // sent from this track, or null
  };
  const Track tracks[] = {
      {"mic_processed.wav", mic_end, &mic},
      {"system.wav", system_end, &system},
      {"mic_raw.wav", mic_end, nullptr},
      {"system_raw.wav", system_end, nullptr},
      {"master.wav", std::max(mic_end, system_end), nullptr},
  };
  for (const Track& t : tracks) {
    SCOPED_TRACE(t.name);
    const fs::path path = run.out / t.name;
    EXPECT_EQ(testing::read_file(path).substr(0, 44), std::string(44, '\0'));
    const std::optional<wav::WavFormat> format = wav::capture_track_format(t.name, run.out);
    ASSERT_TRUE(format.has_value());
    Result<bool> rebuilt = wav::rebuild_zeroed_header(path, *format);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_TRUE(*rebuilt);
    Result<wav::WavInfo> info = wav::inspect(path);
    ASSERT_TRUE(info.ok()) << info.error();
    const uint64_t frames = info->data_len / (2u * info->channels);
    EXPECT_GE(frames * 1000 / info->sample_rate, t.streamed_until_ms)
        << frames << " frames at " << info->sample_rate << " Hz";
    if (!t.frames) continue;
    // The 16 kHz track holds what the last frames carried.
    const std::string bytes = testing::read_file(path);
    for (size_t i = t.frames->size() - 5; i < t.frames->size(); ++i) {
      const testing::ReceivedFrame& f = (*t.frames)[i];
      const size_t at = info->data_offset + f.elapsed_ms * 16 * 2;
      ASSERT_LE(at + 640, bytes.size()) << "frame at " << f.elapsed_ms << " ms";
      std::vector<int16_t> on_disk(320);
      std::memcpy(on_disk.data(), bytes.data() + at, 640);
      EXPECT_EQ(on_disk, f.samples) << "frame at " << f.elapsed_ms << " ms";
    }
  }
}

TEST(SonotapCaptureTest, DefaultMicrophoneChangeRestartsWithANewReady) {
  ToneFiles files;
  CaptureRun run;
  const fs::path device = run.dir / "device.txt";
  testing::write_file(device, "dev-a\nDesk microphone\n");
  auto env = files.env;
  env["SONOTAP_FAULT_DEVICE_FILE"] = device.string();
  run.start({}, env);
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["microphoneCaptureDeviceID"], "dev-a");
  EXPECT_EQ((*ready)["microphoneCaptureDeviceName"], "Desk microphone");
  ASSERT_TRUE(run.wait_for_frames(0, 20));
  testing::write_file(device, "dev-b\n");
  const int first = run.process->index_of("ready");
  auto diagnostic = run.process->wait_for_event("diagnostic", kEventWait);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ((*diagnostic)["message"], "Default microphone changed; restarting capture.");
  auto again = run.process->wait_for_event("ready", kEventWait, static_cast<size_t>(first) + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["microphoneCaptureDeviceID"], "dev-b");
  EXPECT_EQ((*again)["microphoneCaptureDeviceName"], "dev-b");
  const size_t before = run.frames_of(0).size();
  ASSERT_TRUE(run.wait_for_frames(0, before + 20));
  // The device goes away: the next ready names no device.
  fs::remove(device);
  const int second = run.process->index_of("ready", static_cast<size_t>(first) + 1);
  auto third = run.process->wait_for_event("ready", kEventWait, static_cast<size_t>(second) + 1);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE((*third)["microphoneCaptureDeviceID"].is_null());
  EXPECT_TRUE((*third)["microphoneCaptureDeviceName"].is_null());
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  ASSERT_TRUE(run.process->wait(kExitWait).has_value());
  // Sequences run on across restarts.
  expect_frame_stream(run.frames_of(0));
}

TEST(SonotapCaptureTest, FailedStartReportsAndARestartRecovers) {
  ToneFiles files;
  CaptureRun run;
  const fs::path device = run.dir / "device.txt";
  testing::write_file(device, "dev-a\n");
  auto env = files.env;
  env["SONOTAP_FAULT_DEVICE_FILE"] = device.string();
  env["SONOTAP_FAULT_START_FAILURES"] = "1";
  run.start({}, env);
  auto error = run.process->wait_for_event("error", kEventWait);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["message"], "音频采集启动失败：forced start failure (test fault)");
  EXPECT_EQ(run.process->index_of("ready"), -1);
  testing::write_file(device, "dev-b\n");
  auto ready = run.process->wait_for_event("ready", kEventWait);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
}

TEST(SonotapCaptureTest, StreamThatStopsByItselfRestarts) {
  ToneFiles files;
  CaptureRun run;
  auto env = files.env;
  env["SONOTAP_FAULT_STOP_AFTER_SECONDS"] = "0.5";
  run.start({}, env);
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value());
  auto diagnostic = run.process->wait_for_event("diagnostic", kEventWait);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ((*diagnostic)["message"],
            "ScreenCaptureKit stopped unexpectedly: stream stopped (test fault)");
  const int first = run.process->index_of("ready");
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait, first + 1).has_value());
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  ASSERT_TRUE(run.process->wait(kExitWait).has_value());
}

TEST(SonotapCaptureTest, ReaderThatGoesAwayGivesWriteErrorsAndTracksKeepGrowing) {
  ToneFiles files;
  CaptureRun run;
  run.start({"--sources", "system"}, files.env);
  ASSERT_TRUE(run.wait_for_frames(1, 10));
  run.listener->close_connection();
  auto error = run.process->wait_for_event("error", kEventWait);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["message"], "audio IPC write failed: Broken pipe (os error 32)");
  const int at = run.process->index_of("error");
  // Half a second more of capture after the first failure.
  ASSERT_TRUE(run.process->wait_for_event("levels", kEventWait, at + 3).has_value());
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  const WavFacts system = inspect_wav(run.out / "system.wav");
  EXPECT_TRUE(system.header_valid);
  EXPECT_GT(system.frames, (run.frames_of(1).size() + 10) * 320);
}

TEST(SonotapCaptureTest, StartUpFailuresExitThree) {
  testing::TempDir dir;
  testing::write_file(dir / "not-a-folder", "x");
  auto listener = std::move(testing::SocketListener::start(dir / "f.sock")).value();
  const std::map<std::string, std::string> env = {
      {"SONOTAP_INPUT", "synthetic"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string()}};
  // The output "folder" is a file: the first track cannot be created.
  auto files = testing::SonotapProcess::run(
      sonotap_binary(),
      {"--socket", listener->path().string(), "--out", (dir / "not-a-folder").string()}, env, 60s);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files->status.exit_code, 3);
  EXPECT_EQ(Json::parse(files->stdout_text),
            (Json{{"event", "error"},
                  {"message", "recording files unavailable: Not a directory (os error 20)"}}));
  // Nobody listens: about 5 s of attempts, then the connect error.
  auto socket = testing::SonotapProcess::run(
      sonotap_binary(), {"--socket", (dir / "none.sock").string(), "--out", (dir / "o").string()},
      env, 60s);
  ASSERT_TRUE(socket.ok()) << socket.error();
  EXPECT_EQ(socket->status.exit_code, 3);
  EXPECT_EQ(
      Json::parse(socket->stdout_text),
      (Json{{"event", "error"},
            {"message", "audio IPC connect failed: No such file or directory (os error 2)"}}));
  // The error line is the whole report: standard error holds at most the
  // line that says the machine may sleep (here no desktop session answers).
  std::istringstream err(socket->stderr_text);
  for (std::string line; std::getline(err, line);) {
    EXPECT_EQ(line.rfind("sonotap: cannot keep the machine awake during the capture", 0), 0u)
        << line;
  }
  EXPECT_FALSE(fs::exists(dir / "o" / "mic_processed.wav"));
}

// A track that cannot be written (here: past the file-size limit) ends the
// capture with an `error` line and exit 3, and no header claims data the file
// lacks.
TEST(SonotapCaptureTest, WriteFailureEndsInAnErrorLine) {
  ToneFiles files;
  CaptureRun run;
  std::vector<std::string> args = {
      "--fsize=200000", "--", sonotap_binary(), "--socket", run.listener->path().string(), "--out",
      run.out.string()};
  auto env = files.env;
  env["SONOTAP_INPUT"] = "file";
  auto p = testing::SonotapProcess::start("prlimit", args, env);
  ASSERT_TRUE(p.ok()) << p.error();
  auto& process = *p;
  ASSERT_TRUE(process->wait_for_event("ready", kEventWait).has_value()) << process->stderr_text();
  // system_raw.wav passes 200000 bytes after about a second.
  ASSERT_TRUE(run.wait_for_frames(0, 100));
  ASSERT_TRUE(process->signal(SIGTERM).ok());
  auto status = process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 3);
  const std::vector<Json> events = process->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (Json{{"event", "error"},
                  {"message", "recording files unavailable: File too large (os error 27)"}}));
  EXPECT_EQ(count_events(*process, "stopped"), 0);
  EXPECT_EQ(count_events(*process, "error"), 1);
  expect_complete_tracks(
      run.out, {"mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav", "master.wav"});
  EXPECT_LE(inspect_wav(run.out / "system_raw.wav").file_bytes, 200000u);
}

}  // namespace
}  // namespace kavro::sonotap
