// bench/agents_endpoint_bench.cpp
// The agent endpoint under hostile local load: a real request (a ping on a
// new connection, with the token) once a second while 1,000 idle connections
// (held, or opened again whenever closed), or 40 slow clients sending one
// header line every 5 s (opened again whenever closed), press on the endpoint. Reports each run's
// slowest and median answer and how many were answered; the baseline is the same requests with no
// load, measured in the same run. Goal: every request answered, none slower than 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agents/mcp_load_test_support.h"
#include "agents/mcp_state.h"
#include "agents/mcp_test_support.h"
#include "testing/temp_dir.h"

namespace kavro::agents::desktop_mcp {
namespace {
using namespace std::chrono_literals;

constexpr int kRequests = 20;  // one a second

void run(benchmark::State& state, int idle, int slow, bool reopen) {
  test::raise_open_file_limit();
  testing::TempDir dir;
  const AppPaths paths = AppPaths::under(dir.path());
  DesktopMcpState endpoint{Limits{}};
  const uint16_t port = test::free_port();
  Result<Config> on = endpoint.configure(
      paths, [](const Json&) { return false; }, true, port, false);
  if (!on.ok()) {
    state.SkipWithError(on.error().c_str());
    return;
  }
  const std::string request =
      test::good_request(port, on->token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").bytes();
  for (auto _ : state) {
    std::optional<test::HostileClients> hostile;
    if (idle + slow > 0) {
      hostile.emplace(test::HostileClients::Options{
          .port = port, .idle = idle, .slow = slow, .reopen = reopen});
      std::this_thread::sleep_for(3s);  // the crowd is in place and pressing
    }
    std::vector<double> took_ms;
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      test::RawClient client(port);
      client.send(request);
      const test::RawResponse answer = client.read_response(5s);
      const auto took = std::chrono::steady_clock::now() - begun;
      if (answer.status == 200) ++answered;
      took_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      std::this_thread::sleep_for(1s - std::min<std::chrono::nanoseconds>(took, 1s));
    }
    std::sort(took_ms.begin(), took_ms.end());
    state.counters["max_ms"] = took_ms.back();
    state.counters["median_ms"] = took_ms[took_ms.size() / 2];
    state.counters["answered"] = answered;
    state.counters["requests"] = kRequests;
    if (hostile)
      state.counters["closed_by_endpoint"] = static_cast<double>(hostile->closed_by_peer());
  }
}

void BM_EndpointQuiet(benchmark::State& state) { run(state, 0, 0, false); }
// 1,000 connections opened once and held (those the endpoint closes stay
// closed), and the same 1,000 opened again at once whenever closed.
void BM_EndpointUnder1000IdleHeld(benchmark::State& state) { run(state, 1000, 0, false); }
void BM_EndpointUnder1000IdleReopening(benchmark::State& state) { run(state, 1000, 0, true); }
void BM_EndpointUnder40SlowLoris(benchmark::State& state) { run(state, 0, 40, true); }

BENCHMARK(BM_EndpointQuiet)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointUnder1000IdleHeld)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointUnder1000IdleReopening)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointUnder40SlowLoris)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::agents::desktop_mcp
