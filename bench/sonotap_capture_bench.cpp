// bench/sonotap_capture_bench.cpp
// CPU use of the real sonotap binary during a dual-channel capture with echo
// cancellation at level 2, from the file input at real-time pace (60 s; set
// SONOTAP_BENCH_SECONDS to change it), as a share of one core. The CPU time is
// read from /proc between `ready` and the end of the span. Target: under 5%.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "sonotap/core/wav_writer.h"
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

void BM_DualChannelCaptureCpu(benchmark::State& state) {
  const char* seconds_env = std::getenv("SONOTAP_BENCH_SECONDS");
  const int seconds = seconds_env ? std::atoi(seconds_env) : 60;
  kavro::testing::TempDir dir;
  // System audio: band-limited noise bursts; the microphone hears it 40 ms
  // later at half level, plus a talker of its own (a warbling tone).
  const size_t n = static_cast<size_t>(seconds + 5) * 48000;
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
  write_track(dir / "mic.wav", 1, mic);
  write_track(dir / "system.wav", 2, far);
  auto listener = std::move(kavro::testing::SocketListener::start(dir / "f.sock")).value();

  for (auto _ : state) {
    auto process = kavro::testing::SonotapProcess::start(
        binary_dir() + "/sonotap/sonotap",
        {"--socket", listener->path().string(), "--out", (dir / "out").string(), "--aec",
         "--enhance", "2"},
        {{"SONOTAP_INPUT", "file"},
         {"SONOTAP_MIC_FILE", (dir / "mic.wav").string()},
         {"SONOTAP_SYSTEM_FILE", (dir / "system.wav").string()}});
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
        "sonotap dual-channel capture, AEC level 2, %d s: CPU %.2f s over %.2f s = %.2f%% of one "
        "core (target < 5%%)\n",
        seconds, cpu, wall, share * 100);
  }
}
BENCHMARK(BM_DualChannelCaptureCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
