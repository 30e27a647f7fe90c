// bench/store_local_media_bench.cpp
// Serves a 1 GiB file through the local-media handler (and through the
// loopback endpoint) and compares the throughput with plain read() of the same
// file in the same run. Also reports the peak memory the process gained while
// serving (VmHWM over the resident size before), which must stay a few MiB:
// bodies are streamed, never held whole. The file is written once into a
// temporary folder, so every pass reads it from the page cache.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "store/local_media.h"
#include "store/media_endpoint.h"

namespace kavro::local_media {
namespace {
using kavro::bench::proc_status_kib;
using kavro::bench::reset_peak;
namespace fs = std::filesystem;

// One GiB; every pass must move exactly this many bytes, or run_passes stops the bench with "short
// read".
constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
// All three benches read in chunks of the handler's own chunk size, so the plain read() pass and
// the served body use equal buffers.
constexpr size_t kBufferBytes = MediaBody::kChunkBytes;

// The 1 GiB fixture: byte i is i % 251. Removed at exit.
struct Fixture {
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-media-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    file = root / "data" / "inspirations" / "staging" / "big.wav";
    fs::create_directories(file.parent_path());
    // 251 × 4096 bytes is a whole multiple of 251, so the pattern runs on unbroken from block to
    // block. The last write is cut to the bytes left, since 1 GiB is not a multiple of the block.
    std::string block(251 * 4096, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<std::uint64_t>(block.size(), kFileBytes - done)));
    }
    // A failed flush, such as a full disk, aborts before any bench reads a truncated file.
    if (!out.flush()) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
    // The summary prints only if BM_ReadSyscall recorded a rate, because every percentage divides
    // by it.
    if (read_rate > 0) {
      std::printf(
          "\nlocal-media over 1 GiB: handler %.2f GiB/s (%.0f%% of read() at %.2f GiB/s), "
          "endpoint %.2f GiB/s (%.0f%%); peak extra memory: handler %.2f MiB, endpoint %.2f MiB\n",
          handler_rate, 100 * handler_rate / read_rate, read_rate, endpoint_rate,
          100 * endpoint_rate / read_rate, handler_peak_mib, endpoint_peak_mib);
    }
  }

  fs::path root;
  fs::path file;
  double read_rate = 0, handler_rate = 0, endpoint_rate = 0;  // GiB/s, best pass
  double handler_peak_mib = 0, endpoint_peak_mib = 0;         // worst pass
};

Fixture& fixture() {
  // A function-local static writes the file once, on first use by any bench, and its destructor at
  // exit both removes it and prints the summary.
  static Fixture f;
  return f;
}

double gib_per_second(std::uint64_t bytes, std::chrono::steady_clock::duration took) {
  // Bytes, divided by 2^30, divided by seconds: 1 GiB moved in 0.5 s gives 2.00 GiB/s.
  return static_cast<double>(bytes) / (1 << 30) / std::chrono::duration<double>(took).count();
}

// A pass that takes `serve` (which returns the bytes it moved) and records
// its rate and the resident memory it added at its peak.
template <typename Serve>
void run_passes(benchmark::State& state, double* best_rate, double* worst_peak_mib, Serve serve) {
  for (auto _ : state) {
    // The resident size is taken before the peak is reset, so the later VmHWM minus it is what
    // this pass added. For example, 52,224 KiB against 49,152 KiB gives 3.0 MiB.
    const long before = proc_status_kib("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t moved = serve();
    const auto took = std::chrono::steady_clock::now() - t0;
    // A short pass leaves the loop before any rate is recorded, so a partial transfer never shows
    // as a fast one.
    if (moved != kFileBytes) {
      state.SkipWithError("short read");
      return;
    }
    const double peak_mib = static_cast<double>(proc_status_kib("VmHWM") - before) / 1024;
    // Rates keep the best pass and peaks keep the worst; a null pointer skips recording, as
    // BM_ReadSyscall does for memory.
    if (best_rate) *best_rate = std::max(*best_rate, gib_per_second(moved, took));
    if (worst_peak_mib) *worst_peak_mib = std::max(*worst_peak_mib, peak_mib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  const Fixture& f = fixture();
  if (best_rate && f.read_rate > 0) state.counters["vs_read"] = *best_rate / f.read_rate;
  if (worst_peak_mib) state.counters["peak_extra_MiB"] = *worst_peak_mib;
}

void BM_ReadSyscall(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  run_passes(state, &f.read_rate, nullptr, [&] {
    // Each pass opens a fresh descriptor, so it starts at offset 0. The loop ends on end of file
    // (0) or an error (−1).
    UniqueFd fd(::open(f.file.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.get(), kBufferBytes);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  });
}

void BM_HandlerServe(benchmark::State& state) {
  Fixture& f = fixture();
  const LocalMediaHandler handler(AppPaths::under(f.root), "kavro://localhost");
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  run_passes(state, &f.handler_rate, &f.handler_peak_mib, [&] {
    // The colon is percent-encoded as %3A, and no range is given, so the whole body is expected.
    MediaResponse r = handler.media_response_body({"/staging%3Abig.wav", std::nullopt, "GET"});
    std::uint64_t total = 0;
    for (;;) {
      Result<size_t> n = r.body.read(buffer.get(), kBufferBytes);
      // A failed read ends the pass like end of body; the resulting short total then trips the
      // check in run_passes.
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    return total;
  });
}

void BM_EndpointServe(benchmark::State& state) {
  Fixture& f = fixture();
  // The endpoint starts once, outside the timed passes, so only connecting and transferring are
  // timed.
  auto endpoint =
      MediaEndpoint::start(LocalMediaHandler(AppPaths::under(f.root), "kavro://localhost"));
  if (!endpoint.ok()) {
    state.SkipWithError(endpoint.error().c_str());
    return;
  }
  const std::string url = (*endpoint)->media_url("staging:big.wav");
  const std::string request =
      "GET " + url.substr(url.find('/', 7)) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*endpoint)->port()) +
      "\r\nConnection: close\r\n\r\n";
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  run_passes(state, &f.endpoint_rate, &f.endpoint_peak_mib, [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((*endpoint)->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect or partial send returns 0 bytes, which run_passes reports as a short read.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return std::uint64_t{0};
    }
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::uint64_t{0};
    }
    // Everything after the header is body.
    std::string head;
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buffer.get(), kBufferBytes, 0);
      if (n <= 0) break;
      // Chunks gather in head until the blank line closing the header arrives; bytes after it in
      // that chunk begin the count. A 65,536-byte chunk whose header ends at offset 120 counts
      // 65,536 − 124 = 65,412.
      if (total == 0 && head.find("\r\n\r\n") == std::string::npos) {
        head.append(buffer.get(), static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) total = head.size() - end - 4;
        continue;
      }
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  });
}

// BM_ReadSyscall is registered first so its rate exists before the other two compare against it.
BENCHMARK(BM_ReadSyscall)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HandlerServe)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EndpointServe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kavro::local_media
