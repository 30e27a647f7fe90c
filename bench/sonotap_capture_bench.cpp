// bench/sonotap_capture_bench.cpp
// CPU use of the real sonotap binary during a dual-channel capture with echo
// cancellation at level 2, at real-time pace, as a share of one core: from the
// file input (60 s; set SONOTAP_BENCH_SECONDS to change it), and from a
// private PulseAudio server (null sinks; the same two tracks played into the
// default output and the microphone). The CPU time is read from /proc between
// `ready` and the end of the span. The floor of each, in the same run: the
// echo canceller alone at level 2 over the same audio at real-time pace, fed
// in the pieces that input delivers (100 ms for the file input, 20 ms for
// PulseAudio) and sleeping in between, the process's CPU time as a share of
// the audio's duration (BM_PacedEchoCancellerCpu100ms and ...20ms). The same
// loop without the sleeps (BM_BareEchoCancellerCpu) shows what pacing adds.
// Goal: 1.5 × the floor.
// The tracks are written a block at a time, as each block comes, so that a
// killed capture keeps them: BM_TrackWritesCpu10ms is that write(2) per 10 ms
// block on the five tracks of a dual-channel capture (the processed and master
// tracks come in 10 ms blocks, the raw ones in their input's pieces of 20 ms
// or more: this is the most writes a capture makes), against the same bytes
// in 200 ms pieces (BM_TrackWritesCpu200ms), as a share of one core.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "sonotap/core/aec_processor.h"
#include "sonotap/core/wav_writer.h"
#include "sonotap/paced_audio_input.h"
#include "testing/pulse_server.h"
#include "testing/socket_listener.h"
#include "testing/sonotap_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void write_track(const std::filesystem::path& path, uint16_t channels,
                 const std::vector<float>& mono) {
  auto writer = kavro::sonotap::WavWriter::create(path, 48000, channels);
  std::vector<int16_t> pcm;
  pcm.reserve(mono.size() * channels);
  for (float v : mono) {
    for (int c = 0; c < channels; ++c) pcm.push_back(static_cast<int16_t>(std::lround(v * 32767)));
  }
  (void)(*writer)->write_contiguous(pcm);
  (void)(*writer)->close();
}

// KAVRO_BINARY_DIR in the environment names another build to measure.
std::string binary_dir() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return dir && *dir ? dir : KAVRO_BINARY_DIR;
}

int bench_seconds() {
  const char* seconds_env = std::getenv("SONOTAP_BENCH_SECONDS");
  return seconds_env ? std::atoi(seconds_env) : 60;
}

// The CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Fixture {
  std::vector<float> far;  // system audio, mono (played on both channels)
  std::vector<float> mic;
};

// System audio: band-limited noise bursts; the microphone hears it 40 ms later
// at half level, plus a talker of its own (a warbling tone).
Fixture make_fixture(int seconds) {
  const size_t n = static_cast<size_t>(seconds) * 48000;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> far(n), mic(n);
  float smooth = 0;
  for (size_t i = 0; i < n; ++i) {
    smooth = 0.7f * smooth + 0.3f * noise(rng);
    const bool burst = (i / 24000) % 3 != 2;
    far[i] = burst ? smooth : 0.0f;
  }
  for (size_t i = 0; i < n; ++i) {
    const float talker =
        (i / 96000) % 2 ? 0.2f * std::sin(2 * M_PI * (300 + 50 * std::sin(i * 1e-4)) * i / 48000.0)
                        : 0.0f;
    mic[i] = (i >= 1920 ? 0.5f * far[i - 1920] : 0.0f) + static_cast<float>(talker);
  }
  return {std::move(far), std::move(mic)};
}

// Writes mic.wav (mono) and system.wav (stereo) of `seconds` into `dir`.
void write_fixture(const std::filesystem::path& dir, int seconds) {
  const Fixture f = make_fixture(seconds);
  write_track(dir / "mic.wav", 1, f.mic);
  write_track(dir / "system.wav", 2, f.far);
}

// The CPU time of the whole process, in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The echo canceller as the capture sets it up at level 2, fed the capture's
// audio one 10 ms frame at a time (the system audio as its reference, the
// microphone with the fixture's 40 ms delay).
class BareEchoCanceller {
 public:
  static constexpr size_t kFrame = 480;

  explicit BareEchoCanceller(Fixture fixture) : f_(std::move(fixture)), near_(kFrame) {}

  bool create() {
    aec_ = kavro::sonotap::AecProcessor::create();
    return aec_ && aec_->set_enhancement(kavro::sonotap::Enhancement::kAggressive);
  }
  size_t frames() const { return f_.mic.size() / kFrame; }
  void process(size_t frame) {
    const size_t at = frame * kFrame;
    std::copy_n(f_.mic.begin() + static_cast<std::ptrdiff_t>(at), kFrame, near_.begin());
    benchmark::DoNotOptimize(aec_->process_reference(std::span(f_.far).subspan(at, kFrame)));
    benchmark::DoNotOptimize(aec_->process_near(near_, 40));
  }

 private:
  const Fixture f_;
  std::vector<float> near_;
  std::unique_ptr<kavro::sonotap::AecProcessor> aec_;
};

// Runs `loop` over a fresh echo canceller and the capture's audio and
// reports the CPU time that `cpu_seconds` counts across it, as a share of one
// core over the audio's duration.
template <typename Loop>
void measure_floor(benchmark::State& state, const std::string& what, double (*cpu_seconds)(),
                   Loop loop) {
  const int seconds = bench_seconds();
  for (auto _ : state) {
    BareEchoCanceller aec(make_fixture(seconds));
    if (!aec.create()) {
      state.SkipWithError("echo canceller unavailable");
      return;
    }
    const double start = cpu_seconds();
    loop(aec);
    const double cpu = cpu_seconds() - start;
    state.SetIterationTime(cpu);
    state.counters["cpu_share_of_one_core_pct"] = cpu / seconds * 100;
    std::printf(
        "bare echo canceller, level 2, %s, %d s of audio: CPU %.2f s = %.2f%% of one core\n",
        what.c_str(), seconds, cpu, cpu / seconds * 100);
  }
}

// The echo canceller alone over the capture's audio in a tight loop: its
// thread's CPU time over the audio's duration. Without the wake-ups and the
// cold caches of a real-time loop, it is below the floor.
void BM_BareEchoCancellerCpu(benchmark::State& state) {
  measure_floor(state, "tight loop", thread_cpu_seconds, [](BareEchoCanceller& aec) {
    for (size_t k = 0; k < aec.frames(); ++k) aec.process(k);
  });
}

// The floor of a capture whose input delivers `piece` of audio at a time: the
// same loop at real-time pace, each piece's frames processed once the piece
// is ready (its end), sleeping in between, as an input's thread does. The
// process's CPU time over the audio's duration.
void paced_echo_canceller_cpu(benchmark::State& state, std::chrono::milliseconds piece) {
  const size_t frames_per_piece = static_cast<size_t>(piece / 10ms);
  measure_floor(state, "real-time pace in " + std::to_string(piece.count()) + " ms pieces",
                process_cpu_seconds, [&](BareEchoCanceller& aec) {
                  const auto wall_start = std::chrono::steady_clock::now();
                  for (size_t k = 0; k < aec.frames(); k += frames_per_piece) {
                    std::this_thread::sleep_until(wall_start + piece * (k / frames_per_piece + 1));
                    for (size_t f = k; f < std::min(k + frames_per_piece, aec.frames()); ++f) {
                      aec.process(f);
                    }
                  }
                });
}

// The file input's pace.
void BM_PacedEchoCancellerCpu100ms(benchmark::State& state) {
  static_assert(kavro::sonotap::PacedAudioInput::kTick == 100ms);
  paced_echo_canceller_cpu(state, kavro::sonotap::PacedAudioInput::kTick);
}
// PulseAudio's fragment.
void BM_PacedEchoCancellerCpu20ms(benchmark::State& state) {
  static_assert(kavro::sonotap::kInputPeriod == 20ms);
  paced_echo_canceller_cpu(state, kavro::sonotap::kInputPeriod);
}
BENCHMARK(BM_PacedEchoCancellerCpu100ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PacedEchoCancellerCpu20ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BareEchoCancellerCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The five tracks of a dual-channel capture (mic_raw.wav 48 kHz mono,
// system_raw.wav and master.wav 48 kHz stereo, mic_processed.wav and
// system.wav 16 kHz mono) written through the track writer in blocks of
// `block` for the bench's span of audio, in a tight loop: the thread's CPU
// time, system calls included, as a share of one core over the audio's
// duration.
void track_writes_cpu(benchmark::State& state, std::chrono::milliseconds block) {
  struct Track {
    const char* name;
    uint32_t rate;
    uint16_t channels;
  };
  constexpr Track kTracks[] = {{"mic_raw.wav", 48000, 1},
                               {"system_raw.wav", 48000, 2},
                               {"master.wav", 48000, 2},
                               {"mic_processed.wav", 16000, 1},
                               {"system.wav", 16000, 1}};
  const int seconds = bench_seconds();
  const auto blocks = static_cast<uint64_t>(std::chrono::seconds(seconds) / block);
  for (auto _ : state) {
    kavro::testing::TempDir dir;
    std::vector<std::unique_ptr<kavro::sonotap::WavWriter>> writers;
    std::vector<std::vector<int16_t>> samples;
    for (const Track& t : kTracks) {
      auto w = kavro::sonotap::WavWriter::create(dir / t.name, t.rate, t.channels);
      if (!w.ok()) {
        state.SkipWithError(w.error().c_str());
        return;
      }
      writers.push_back(std::move(w).value());
      const auto values = static_cast<size_t>(t.rate * block.count() / 1000 * t.channels);
      std::vector<int16_t> v(values);
      for (size_t i = 0; i < values; ++i) v[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
      samples.push_back(std::move(v));
    }
    const double start = thread_cpu_seconds();
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint64_t ms = b * static_cast<uint64_t>(block.count());
      for (size_t t = 0; t < writers.size(); ++t) (void)writers[t]->write(samples[t], ms);
    }
    const double cpu = thread_cpu_seconds() - start;
    for (auto& w : writers) (void)w->close();
    state.SetIterationTime(cpu);
    state.counters["cpu_share_of_one_core_pct"] = cpu / seconds * 100;
    std::printf(
        "five capture tracks written in %lld ms blocks, %d s of audio: CPU %.3f s = %.3f%% "
        "of one core\n",
        static_cast<long long>(block.count()), seconds, cpu, cpu / seconds * 100);
  }
}

// One write(2) a block, as the capture writes its tracks.
void BM_TrackWritesCpu10ms(benchmark::State& state) { track_writes_cpu(state, 10ms); }
// The same bytes in 200 ms pieces.
void BM_TrackWritesCpu200ms(benchmark::State& state) { track_writes_cpu(state, 200ms); }
BENCHMARK(BM_TrackWritesCpu10ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TrackWritesCpu200ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Starts sonotap with `env`, measures its CPU share over `seconds` after
// `ready`, stops it and reports the share as the iteration's counter.
void measure_capture(benchmark::State& state, const char* what, int seconds,
                     const std::filesystem::path& dir, const std::filesystem::path& socket,
                     const std::map<std::string, std::string>& env) {
  auto process = kavro::testing::SonotapProcess::start(
      binary_dir() + "/sonotap/sonotap",
      {"--socket", socket.string(), "--out", (dir / "out").string(), "--aec", "--enhance", "2"},
      env);
  if (!process.ok() || !(*process)->wait_for_event("ready", 60s)) {
    state.SkipWithError("sonotap did not start");
    return;
  }
  const pid_t pid = (*process)->pid();
  const double cpu_start = cpu_seconds(pid);
  const auto wall_start = std::chrono::steady_clock::now();
  // Keep reading the event lines meanwhile, as the desktop program does.
  while (std::chrono::steady_clock::now() - wall_start < std::chrono::seconds(seconds)) {
    (void)(*process)->events();
    std::this_thread::sleep_for(200ms);
  }
  const double cpu = cpu_seconds(pid) - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  (void)(*process)->signal(SIGTERM);
  (void)(*process)->wait(60s);
  state.SetIterationTime(wall);
  const double share = cpu / wall;
  state.counters["cpu_share_of_one_core_pct"] = share * 100;
  std::printf(
      "sonotap dual-channel capture from %s, AEC level 2, %d s: CPU %.2f s over %.2f s = %.2f%% "
      "of one core\n",
      what, seconds, cpu, wall, share * 100);
}

void BM_DualChannelCaptureCpu(benchmark::State& state) {
  const int seconds = bench_seconds();
  kavro::testing::TempDir dir;
  write_fixture(dir.path(), seconds + 5);
  auto listener = std::move(kavro::testing::SocketListener::start(dir / "f.sock")).value();
  for (auto _ : state) {
    measure_capture(state, "the file input", seconds, dir.path(), listener->path(),
                    {{"SONOTAP_INPUT", "file"},
                     {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()},
                     {"SONOTAP_SYSTEM_FILE", (dir / "system.wav").string()}});
  }
}
BENCHMARK(BM_DualChannelCaptureCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The real input: PulseAudio's record streams of the default source and of the
// default output's monitor, fed by paplay.
void BM_DualChannelPulseCaptureCpu(benchmark::State& state) {
  const int seconds = bench_seconds();
  kavro::testing::TempDir dir;
  // The players run past the measured span: sonotap needs a few seconds to start.
  write_fixture(dir.path(), seconds + 30);
  auto server = kavro::testing::PulseServer::start({
      "module-null-sink sink_name=speakers",
      "module-null-sink sink_name=micfeed",
      "module-remap-source source_name=mic master=micfeed.monitor",
  });
  if (!server.ok()) {
    state.SkipWithError(("no PulseAudio server: " + server.error()).c_str());
    return;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"set-default-sink", "speakers"},
                                                                {"set-default-source", "mic"}}) {
    if (auto done = (*server)->pactl(args); !done.ok()) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
  auto listener = std::move(kavro::testing::SocketListener::start(dir / "f.sock")).value();
  auto env = (*server)->client_env();
  env["SONOTAP_INPUT"] = "pulse";
  for (auto _ : state) {
    auto system_player = (*server)->paplay("speakers", (dir / "system.wav").string());
    auto mic_player = (*server)->paplay("micfeed", (dir / "mic.wav").string());
    if (!system_player.ok() || !mic_player.ok()) {
      state.SkipWithError("paplay did not start");
      return;
    }
    measure_capture(state, "PulseAudio", seconds, dir.path(), listener->path(), env);
  }
}
BENCHMARK(BM_DualChannelPulseCaptureCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
