// bench/live_capture_latency_bench.cpp
// How long a sound takes from the microphone to the live provider's socket.
// The real `kavro-desk --headless` records from a private PulseAudio server
// (its source "mic", fed through the sink "micfeed") and streams to a loopback
// WebSocket peer speaking the direct protocol. Clicks are played into the
// microphone; a plain PulseAudio client of the same source (parec, 10 ms
// latency) is the baseline of the same run. Per click, from the moment its
// player was asked to play it: when its frame reached the provider and when
// the plain client got it (p50 and p95 in ms), and the difference; and the
// share of provider frames that came more than 30 ms after the frame before
// (frames held back in the socket). The microphone alone, and with the system
// audio and echo cancellation.
// KAVRO_BINARY_DIR in the environment measures another build's kavro-desk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "shell/live_session_test_support.h"
#include "testing/websocket_server.h"

namespace {

namespace fs = std::filesystem;
namespace test = kavro::shell::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClicks = 20;
constexpr double kClickSpacingSeconds = 0.73;  // not a multiple of any period
constexpr int kLoud = 8000;                    // a click's samples, 16-bit

// "mic.wav": 48 kHz mono, a 2 ms full-scale click every kClickSpacingSeconds
// after one second of silence.
void write_clicks(const fs::path& path) {
  constexpr uint32_t kRate = 48000;
  const auto frames = static_cast<uint32_t>((1.0 + kClicks * kClickSpacingSeconds + 1.0) * kRate);
  std::vector<int16_t> pcm(frames, 0);
  for (int i = 0; i < kClicks; ++i) {
    const auto at = static_cast<uint32_t>((1.0 + i * kClickSpacingSeconds) * kRate);
    for (uint32_t k = 0; k < kRate / 500; ++k) pcm[at + k] = 30000;
  }
  test::write_pcm_wav(path, pcm, kRate);
}

// Finds click onsets in 16-bit little-endian mono chunks: the arrival time of
// the chunk holding the first loud sample after at least 300 ms of quiet.
class OnsetFinder {
 public:
  void feed(const std::string& bytes, Clock::time_point arrived) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                          (static_cast<uint8_t>(bytes[i + 1]) << 8));
      const bool loud = std::abs(v) > kLoud;
      if (loud && quiet_samples_ >= 4800) onsets_.push_back(arrived);
      quiet_samples_ = loud ? 0 : quiet_samples_ + 1;
    }
  }
  std::vector<Clock::time_point> onsets() const {
    std::lock_guard lock(mu_);
    return onsets_;
  }

 private:
  mutable std::mutex mu_;
  size_t quiet_samples_ = 0;  // at 16 kHz: 300 ms is 4800
  std::vector<Clock::time_point> onsets_;
};

// The program measured: KAVRO_BINARY_DIR in the environment names another
// build (such as one before a change), else this one.
fs::path desk_binary() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return fs::path(dir && *dir ? dir : KAVRO_BINARY_DIR) / "shell" / "kavro-desk";
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

void click_to_provider_socket(benchmark::State& state, bool with_system) {
  kavro::testing::TempDir dir;
  write_clicks(dir.path() / "mic.wav");
  test::write_tone_wav(dir.path() / "system.wav", 500, 0.2, 30, 48000, 2);
  auto pulse = test::start_speakers_and_mic();
  if (!pulse.ok()) return state.SkipWithError(pulse.error().c_str());

  auto server = kavro::testing::WebSocketServer::start();
  if (!server.ok()) return state.SkipWithError(server.error().c_str());
  OnsetFinder at_provider;
  std::mutex gaps_mu;
  std::vector<Clock::time_point> frame_times;
  (*server)->on_frame([&](const kavro::testing::WsReceived& f) {
    const Clock::time_point now = Clock::now();
    if (f.kind == kavro::testing::WsReceived::Kind::kBinary) {
      at_provider.feed(f.data, now);
      std::lock_guard lock(gaps_mu);
      frame_times.push_back(now);
    }
    return std::vector<kavro::testing::WsAction>{};
  });

  // The plain client of the same source.
  kavro::ProcessOptions parec;
  parec.argv = {"/usr/bin/parec", "--device=mic",      "--format=s16le", "--rate=16000",
                "--channels=1",   "--latency-msec=10", "--raw"};
  for (const auto& [k, v] : (*pulse)->client_env()) parec.set_env[k] = v;
  parec.stdout_mode = kavro::Stdio::kPipe;
  parec.stderr_mode = kavro::Stdio::kNull;
  auto plain = kavro::ChildProcess::spawn(parec);
  if (!plain.ok()) return state.SkipWithError(plain.error().c_str());
  kavro::UniqueFd plain_out = plain->take_stdout_pipe();
  OnsetFinder at_plain;
  std::thread reader([&] {
    char chunk[640];
    for (ssize_t n; (n = ::read(plain_out.get(), chunk, sizeof chunk)) > 0;) {
      at_plain.feed(std::string(chunk, static_cast<size_t>(n)), Clock::now());
    }
  });

  test::Env env = test::private_env(dir);
  for (const auto& [k, v] : test::with_pulse_client({{"SONOTAP_INPUT", "pulse"}}, **pulse)) {
    env[k] = v;
  }
  const fs::path socket = dir.path() / "ctl.sock";
  test::Child child(desk_binary(), {"--headless", "--control-socket", socket.string()}, env,
                    dir.path() / "desk");
  test::RawControlClient client;
  if (!child.started() || !client.connect(socket)) {
    (void)plain->kill();
    reader.join();
    return state.SkipWithError("kavro-desk did not start");
  }
  kavro::Json request = test::start_request(
      "bench", with_system ? kavro::Json::array({"mic", "system"}) : kavro::Json::array({"mic"}));
  request["request"]["connections"] = kavro::Json::array({{{"source", "mic"},
                                                           {"url", (*server)->url("/d")},
                                                           {"provider", nullptr},
                                                           {"apiKey", "bench"}}});
  test::Line started = client.command("live_translation_start", request);
  if (!started.json.contains("ok")) {
    (void)plain->kill();
    reader.join();
    return state.SkipWithError(started.raw.c_str());
  }
  std::this_thread::sleep_for(1s);  // the session and its connection come up

  std::optional<kavro::ChildProcess> system_player;
  if (with_system) {
    auto player = (*pulse)->paplay("speakers", (dir.path() / "system.wav").string());
    if (player.ok()) system_player.emplace(std::move(player).value());
  }
  Clock::time_point played{};
  for (auto _ : state) {
    played = Clock::now();
    auto clicks = (*pulse)->paplay("micfeed", (dir.path() / "mic.wav").string());
    if (!clicks.ok()) return state.SkipWithError(clicks.error().c_str());
    (void)clicks->wait();
    std::this_thread::sleep_for(500ms);
  }
  (void)client.command("live_translation_stop");
  (void)plain->kill();
  reader.join();

  // Each click's latency from the moment its player was asked to play it.
  const auto latencies = [played](const std::vector<Clock::time_point>& onsets) {
    std::vector<double> out;
    for (size_t i = 0; i < onsets.size() && i < kClicks; ++i) {
      const auto due = played + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(1.0 + i * kClickSpacingSeconds));
      out.push_back(std::chrono::duration<double, std::milli>(onsets[i] - due).count());
    }
    return out;
  };
  const std::vector<double> provider = latencies(at_provider.onsets());
  const std::vector<double> plain_client = latencies(at_plain.onsets());
  std::vector<double> behind;
  for (size_t i = 0; i < std::min(provider.size(), plain_client.size()); ++i) {
    behind.push_back(provider[i] - plain_client[i]);
  }
  size_t late = 0;
  {
    std::lock_guard lock(gaps_mu);
    for (size_t i = 1; i < frame_times.size(); ++i) {
      if (frame_times[i] - frame_times[i - 1] > 30ms) ++late;
    }
    state.counters["late_frame_share"] =
        frame_times.size() > 1 ? static_cast<double>(late) / (frame_times.size() - 1) : NAN;
  }
  state.counters["clicks_at_provider"] = static_cast<double>(provider.size());
  state.counters["clicks_at_plain_client"] = static_cast<double>(plain_client.size());
  state.counters["provider_p50_ms"] = percentile(provider, 0.5);
  state.counters["provider_p95_ms"] = percentile(provider, 0.95);
  state.counters["plain_p50_ms"] = percentile(plain_client, 0.5);
  state.counters["plain_p95_ms"] = percentile(plain_client, 0.95);
  state.counters["behind_plain_p50_ms"] = percentile(behind, 0.5);
  state.counters["behind_plain_p95_ms"] = percentile(behind, 0.95);
}
void BM_ClickToProviderSocket(benchmark::State& state) { click_to_provider_socket(state, false); }
void BM_ClickToProviderSocketEchoCancelled(benchmark::State& state) {
  click_to_provider_socket(state, true);
}
BENCHMARK(BM_ClickToProviderSocket)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ClickToProviderSocketEchoCancelled)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
