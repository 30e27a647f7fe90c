// bench/live_playback_bench.cpp
// Builds a saved session's playback file on its two paths, the copy of a
// 2-hour 48 kHz stereo master.wav and the mix of two 2-hour 16 kHz mono
// tracks, and in the same run copies the same bytes with plain read/write.
// Prints each path's time as a ratio to the plain copy (goal: within 3x)
// and the peak memory the process gained (goal: a few MiB; nothing is held
// whole). The fixtures are written once into a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "bench/proc_memory.h"
#include "live/playback_file.h"

namespace kavro::live {
namespace {
using kavro::bench::proc_status_kib;
using kavro::bench::reset_peak;
namespace fs = std::filesystem;

constexpr uint64_t kSeconds = 2 * 3600;

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

void write_track(const fs::path& path, uint32_t rate, uint16_t channels) {
  const uint64_t data = kSeconds * rate * channels * 2;
  std::ofstream out(path, std::ios::binary);
  out << "RIFF" << le32(static_cast<uint32_t>(36 + data)) << "WAVEfmt " << le32(16) << le16(1)
      << le16(channels) << le32(rate) << le32(rate * channels * 2)
      << le16(static_cast<uint16_t>(channels * 2)) << le16(16) << "data"
      << le32(static_cast<uint32_t>(data));
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7) % 251);
  for (uint64_t done = 0; done < data; done += block.size()) {
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size(), data - done)));
  }
  if (!out.flush()) std::abort();
}

struct Fixture {
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-playback-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    write_track(root / "master.wav", 48000, 2);
    write_track(root / "mic.wav", 16000, 1);
    write_track(root / "system.wav", 16000, 1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Plain read/write of `bytes` from `from`, 64 KiB at a time.
void plain_copy(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), 65536);
    if (n <= 0) break;
    if (::write(out.get(), buf.get(), static_cast<size_t>(n)) != n) std::abort();
  }
}

template <typename Work>
void run(benchmark::State& state, Work work) {
  double peak = 0;
  for (auto _ : state) {
    const long before = proc_status_kib("VmRSS");
    reset_peak();
    work();
    peak = std::max(peak, static_cast<double>(proc_status_kib("VmHWM") - before) / 1024);
  }
  state.counters["peak_extra_MiB"] = peak;
}

void BM_PlainCopyMaster(benchmark::State& state) {
  Fixture& f = fixture();
  run(state, [&] { plain_copy(f.root / "master.wav", f.root / "out.wav"); });
}

void BM_PlaybackCopyMaster(benchmark::State& state) {
  Fixture& f = fixture();
  run(state, [&] {
    if (!build_playback_wav(f.root / "master.wav", std::nullopt, std::nullopt, f.root / "out.wav")
             .ok()) {
      std::abort();
    }
  });
}

// The mix reads two tracks and writes one: its baseline copies both inputs.
void BM_PlainCopyTwoTracks(benchmark::State& state) {
  Fixture& f = fixture();
  run(state, [&] {
    plain_copy(f.root / "mic.wav", f.root / "out.wav");
    plain_copy(f.root / "system.wav", f.root / "out2.wav");
  });
}

void BM_PlaybackMix(benchmark::State& state) {
  Fixture& f = fixture();
  run(state, [&] {
    if (!build_playback_wav(std::nullopt, f.root / "mic.wav", f.root / "system.wav",
                            f.root / "out.wav")
             .ok()) {
      std::abort();
    }
  });
}

BENCHMARK(BM_PlainCopyMaster)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlaybackCopyMaster)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainCopyTwoTracks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlaybackMix)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kavro::live
