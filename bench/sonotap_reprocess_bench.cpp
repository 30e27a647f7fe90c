// bench/sonotap_reprocess_bench.cpp
// `sonotap --process <folder> --aec --enhance 2` over a 10 min dual-channel
// 48 kHz recording, the whole process, against the bare echo-canceller loop
// over the same two files in the same run (read both tracks, then the
// echo canceller at level 2: AEC, high-pass and high noise suppression, 10 ms
// frames, no outputs written). Both report their speed as a multiple of real
// time ("x_realtime"), the median of three alternating runs.
// They report their CPU time too (the program's from wait4, the loop's from
// its thread's clock), the medians of the same runs.
// BM_ReprocessPeakMemory: the program's peak resident size over the 10 min
// recording and over a 2 h one against the same program over a 10 s one in
// the same run (the floor: what it needs whatever the length); memory that
// does not grow with the recording keeps the ratios near 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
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

// Noise shaped by a syllable-rate envelope, with pauses, made a sample at a
// time so that a recording of any length is written without holding it.
class Talker {
 public:
  Talker(uint32_t seed, double rate_hz) : rng_(seed), rate_hz_(rate_hz) {}
  float next() {
    const double t = static_cast<double>(i_++) / kRate;
    const double env = std::max(0.0, std::sin(2 * M_PI * rate_hz_ * t)) * (std::fmod(t, 5.0) < 3.5);
    low_ += 0.2f * (noise_(rng_) - low_);
    return static_cast<float>(env) * low_ * 3.0f;
  }

 private:
  std::mt19937 rng_;
  std::normal_distribution<float> noise_{0.0f, 0.15f};
  double rate_hz_;
  float low_ = 0;
  int64_t i_ = 0;
};

int16_t pcm(float v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
}

// A recording folder (10 min unless told): the system track (stereo) plays a
// far talker; the microphone (mono) hears it 50 ms late at half level, plus
// its own talker. Written a second at a time.
struct Recording {
  explicit Recording(int64_t seconds = kSeconds) {
    constexpr int64_t kDelay = 2400;
    Talker far_talker(1, 4.0), near_talker(2, 3.0);
    auto m = kavro::sonotap::WavWriter::create(dir / "mic_raw.wav", kRate, 1);
    auto s = kavro::sonotap::WavWriter::create(dir / "system_raw.wav", kRate, 2);
    std::vector<float> far_late(kDelay, 0.0f);  // the far talker kDelay samples ago, a ring
    std::vector<int16_t> system(2 * kRate), mic(kRate);
    for (int64_t at = 0; at < seconds * kRate; at += kRate) {
      for (int64_t j = 0; j < kRate; ++j) {
        const int64_t i = at + j;
        const size_t u = static_cast<size_t>(j);
        const float far = far_talker.next();
        const float near = near_talker.next();
        float& late = far_late[static_cast<size_t>(i % kDelay)];
        system[2 * u] = system[2 * u + 1] = pcm(far);
        const bool near_talks = (i / (7 * kRate)) % 2 == 1;
        mic[u] = pcm(0.5f * late + (near_talks ? near : 0.0f));
        late = far;
      }
      (void)(*m)->write_contiguous(mic);
      (void)(*s)->write_contiguous(system);
    }
    (void)(*m)->close();
    (void)(*s)->close();
  }
  kavro::testing::TempDir dir;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// KAVRO_BINARY_DIR in the environment names another build to measure.
std::string binary_dir() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return dir && *dir ? dir : KAVRO_BINARY_DIR;
}

// One run: wall and CPU seconds, peak resident KiB; negative on failure.
struct Run {
  double wall_s = -1;
  double cpu_s = -1;
  long peak_kib = -1;
  bool ok() const { return wall_s >= 0 && cpu_s >= 0; }
};

// One run of the bare loop over the same files; its CPU is this thread's.
Run run_bare(const fs::path& folder) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  std::optional<WavReader> mic = WavReader::open(folder / "mic_raw.wav");
  std::optional<WavReader> system = WavReader::open(folder / "system_raw.wav");
  auto aec = AecProcessor::create();
  if (!mic || !system || !aec || !aec->set_enhancement(Enhancement::kAggressive)) return {};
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
  return {seconds_since(start), thread_cpu_seconds() - cpu_start, -1};
}

// One run of the real program over `folder`. Its CPU time comes from wait4;
// its peak resident size is its VmHWM, read every 20 ms while it runs (the
// child's ru_maxrss would count this process's memory at the spawn). Fails
// after 30 minutes.
Run run_sonotap(const fs::path& folder) {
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
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  const auto deadline = start + 1800s;
  Run run;
  for (;;) {
    run.peak_kib =
        std::max(run.peak_kib, kavro::bench::proc_status_kib_of(std::to_string(pid), "VmHWM"));
    int status = 0;
    rusage usage{};
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
      run.wall_s = seconds_since(start);
      run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      return run;
    }
    if (done < 0) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(20ms);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// All figures come from one benchmark so that their runs alternate: the speed
// (wall time) and the CPU time of the whole program against the bare loop's.
void BM_Reprocess(benchmark::State& state) {
  Recording recording;
  for (auto _ : state) {
    std::vector<double> whole, bare, whole_cpu, bare_cpu;
    for (int i = 0; i < kRuns; ++i) {
      const Run w = run_sonotap(recording.dir.path());
      const Run b = run_bare(recording.dir.path());
      if (!w.ok() || !b.ok()) {
        state.SkipWithError("a run failed");
        return;
      }
      whole.push_back(w.wall_s);
      bare.push_back(b.wall_s);
      whole_cpu.push_back(w.cpu_s);
      bare_cpu.push_back(b.cpu_s);
    }
    state.SetIterationTime(median(whole));
    state.counters["process_x_realtime"] = kSeconds / median(whole);
    state.counters["bare_x_realtime"] = kSeconds / median(bare);
    state.counters["process_cpu_s"] = median(whole_cpu);
    state.counters["bare_cpu_s"] = median(bare_cpu);
  }
}
BENCHMARK(BM_Reprocess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 10 min and 10 s lengths alternate (the medians of three runs each);
// then one run over 2 h.
void BM_ReprocessPeakMemory(benchmark::State& state) {
  Recording recording;
  Recording floor_recording(10);
  for (auto _ : state) {
    std::vector<double> whole, floor;
    for (int i = 0; i < kRuns; ++i) {
      whole.push_back(static_cast<double>(run_sonotap(recording.dir.path()).peak_kib));
      floor.push_back(static_cast<double>(run_sonotap(floor_recording.dir.path()).peak_kib));
      if (whole.back() < 0 || floor.back() < 0) {
        state.SkipWithError("a run failed");
        return;
      }
    }
    state.counters["peak_mib_10min"] = median(whole) / 1024;
    state.counters["peak_mib_10s_floor"] = median(floor) / 1024;
    state.counters["peak_ratio_to_floor"] = median(whole) / median(floor);
    Recording two_hours(2 * 3600);
    const Run long_run = run_sonotap(two_hours.dir.path());
    if (!long_run.ok()) {
      state.SkipWithError("the 2 h run failed");
      return;
    }
    state.counters["peak_mib_2h"] = static_cast<double>(long_run.peak_kib) / 1024;
  }
}
BENCHMARK(BM_ReprocessPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
