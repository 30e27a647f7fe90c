// bench/sonotap_reprocess_bench.cpp
// `sonotap --process <folder> --aec --enhance 2` over a 10 min dual-channel
// 48 kHz recording, the whole process, against the bare echo-canceller loop
// over the same two files in the same run (read both tracks, then the
// echo canceller at level 2: AEC, high-pass and high noise suppression, 10 ms
// frames, no outputs written). Both report their speed as a multiple of real
// time ("x_realtime"), the median of three alternating runs.
// BM_ReprocessPeakMemory: the program's peak resident size over the 10 min
// recording against the same program over a 10 s one in the same run (the
// floor: what it needs whatever the length); memory that does not grow with
// the recording keeps the ratio near 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/proc_memory.h"
#include "sonotap/core/aec_processor.h"
#include "sonotap/core/wav_reader.h"
#include "sonotap/core/wav_writer.h"
#include "testing/sonotap_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kavro::sonotap::AecProcessor;
using kavro::sonotap::Enhancement;
using kavro::sonotap::WavReader;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr int64_t kSeconds = 600;
constexpr int kRuns = 3;

// Noise shaped by a syllable-rate envelope, with pauses.
std::vector<float> talker(uint32_t seed, double rate_hz, int64_t n) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> out(static_cast<size_t>(n));
  float low = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = std::max(0.0, std::sin(2 * M_PI * rate_hz * t)) * (std::fmod(t, 5.0) < 3.5);
    low += 0.2f * (noise(rng) - low);
    out[static_cast<size_t>(i)] = static_cast<float>(env) * low * 3.0f;
  }
  return out;
}

int16_t pcm(float v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
}

// A recording folder (10 min unless told): the system track (stereo) plays a
// far talker; the microphone (mono) hears it 50 ms late at half level, plus
// its own talker.
struct Recording {
  explicit Recording(int64_t seconds = kSeconds) {
    const int64_t n = seconds * kRate;
    const std::vector<float> far = talker(1, 4.0, n);
    const std::vector<float> near = talker(2, 3.0, n);
    std::vector<int16_t> system(static_cast<size_t>(2 * n)), mic(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      system[2 * u] = system[2 * u + 1] = pcm(far[u]);
      const bool near_talks = (i / (7 * kRate)) % 2 == 1;
      mic[u] = pcm((i >= 2400 ? 0.5f * far[u - 2400] : 0.0f) + (near_talks ? near[u] : 0.0f));
    }
    auto m = kavro::sonotap::WavWriter::create(dir / "mic_raw.wav", kRate, 1);
    (void)(*m)->write_contiguous(mic);
    (void)(*m)->close();
    auto s = kavro::sonotap::WavWriter::create(dir / "system_raw.wav", kRate, 2);
    (void)(*s)->write_contiguous(system);
    (void)(*s)->close();
  }
  kavro::testing::TempDir dir;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// KAVRO_BINARY_DIR in the environment names another build to measure.
std::string binary_dir() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return dir && *dir ? dir : KAVRO_BINARY_DIR;
}

// One run of the real program; -1 on failure.
double run_sonotap(const fs::path& folder) {
  const auto start = std::chrono::steady_clock::now();
  auto out = kavro::testing::SonotapProcess::run(
      binary_dir() + "/sonotap/sonotap", {"--process", folder.string(), "--aec", "--enhance", "2"},
      {}, 600s);
  if (!out.ok() || !out->status.success()) return -1;
  return seconds_since(start);
}

// One run of the bare loop over the same files.
double run_bare(const fs::path& folder) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<WavReader> mic = WavReader::open(folder / "mic_raw.wav");
  std::optional<WavReader> system = WavReader::open(folder / "system_raw.wav");
  auto aec = AecProcessor::create();
  if (!mic || !system || !aec || !aec->set_enhancement(Enhancement::kAggressive)) return -1;
  const size_t n = std::min(mic->frame_count(), system->frame_count());
  std::vector<float> ref(kFrame), near(kFrame);
  for (size_t pos = 0; pos + kFrame <= n; pos += kFrame) {
    for (size_t j = 0; j < kFrame; ++j) {
      ref[j] =
          (system->samples[2 * (pos + j)] + system->samples[2 * (pos + j) + 1]) * (0.5f / 32767.0f);
      near[j] = mic->samples[pos + j] / 32767.0f;
    }
    benchmark::DoNotOptimize(aec->process_reference(ref));
    benchmark::DoNotOptimize(aec->process_near(near, 50));
  }
  return seconds_since(start);
}

// Peak resident size in KiB of one `sonotap --process` run over `folder`: its
// VmHWM, read every 20 ms while it runs (the child's ru_maxrss would count
// this process's memory at the spawn); -1 on failure or after 10 minutes.
long peak_kib_of_process(const fs::path& folder) {
  const std::string binary = binary_dir() + "/sonotap/sonotap";
  const std::string folder_text = folder.string();
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()),
                             const_cast<char*>("--process"),
                             const_cast<char*>(folder_text.c_str()),
                             const_cast<char*>("--aec"),
                             const_cast<char*>("--enhance"),
                             const_cast<char*>("2"),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  long peak = -1;
  for (;;) {
    peak = std::max(peak, kavro::bench::proc_status_kib_of(std::to_string(pid), "VmHWM"));
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both figures come from one benchmark so that their runs alternate.
void BM_Reprocess(benchmark::State& state) {
  Recording recording;
  for (auto _ : state) {
    std::vector<double> whole, bare;
    for (int i = 0; i < kRuns; ++i) {
      whole.push_back(run_sonotap(recording.dir.path()));
      bare.push_back(run_bare(recording.dir.path()));
      if (whole.back() < 0 || bare.back() < 0) {
        state.SkipWithError("a run failed");
        return;
      }
    }
    state.SetIterationTime(median(whole));
    state.counters["process_x_realtime"] = kSeconds / median(whole);
    state.counters["bare_x_realtime"] = kSeconds / median(bare);
  }
}
BENCHMARK(BM_Reprocess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two lengths alternate; the medians of three runs each.
void BM_ReprocessPeakMemory(benchmark::State& state) {
  Recording recording;
  Recording floor_recording(10);
  for (auto _ : state) {
    std::vector<double> whole, floor;
    for (int i = 0; i < kRuns; ++i) {
      whole.push_back(static_cast<double>(peak_kib_of_process(recording.dir.path())));
      floor.push_back(static_cast<double>(peak_kib_of_process(floor_recording.dir.path())));
      if (whole.back() < 0 || floor.back() < 0) {
        state.SkipWithError("a run failed");
        return;
      }
    }
    state.counters["peak_mib_10min"] = median(whole) / 1024;
    state.counters["peak_mib_10s_floor"] = median(floor) / 1024;
    state.counters["peak_ratio_to_floor"] = median(whole) / median(floor);
  }
}
BENCHMARK(BM_ReprocessPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
