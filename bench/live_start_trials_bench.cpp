// bench/live_start_trials_bench.cpp
// Trials of live recordings as a user meets them on a busy machine, with the
// real kavro-desk (headless, over its control socket) and its real capture
// program recording from a private PulseAudio server (a tone playing into
// the microphone and into the speakers). Each trial prints what went wrong
// as lines on standard error beginning "trials:", and counters:
//   Starts        KAVRO_TRIAL_ROUNDS starts, each stopped once it records
//                 and its sound is heard: how many recorded, how many were
//                 refused (and with what), how many were saved, and the
//                 slowest answer and "Recording".
//   EarlyStops    KAVRO_TRIAL_ROUNDS recordings, each stopped 3 s after its
//                 start answered: how many were saved, how many saved no
//                 audio (and the error), and the shortest saved length.
//   SilentServer  the audio server stopped (SIGSTOP): how long a start took
//                 to be refused and with what, then how long a quit took
//                 while a second start waited.
// Not a test: counts to compare two builds under a load the caller makes
// (stress-ng, other programs); say what the load was with the figures.
// KAVRO_BINARY_DIR names the build whose kavro-desk is tried (default: this
// one); KAVRO_TRIAL_ROUNDS the rounds (default 10).
// Run: build/bench/bench_live_start_trials 2>&1 | grep '^trials:'
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/live_session_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace test = kavro::shell::test;
using Clock = std::chrono::steady_clock;
using kavro::Json;
using namespace std::chrono_literals;

fs::path desk_binary() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return fs::path(dir && *dir ? dir : KAVRO_BINARY_DIR) / "shell" / "kavro-desk";
}

int rounds() {
  const char* n = std::getenv("KAVRO_TRIAL_ROUNDS");
  return n && *n ? std::max(1, std::atoi(n)) : 10;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void say(const std::string& line) { std::fprintf(stderr, "trials: %s\n", line.c_str()); }

// A desk recording from a private audio server with a tone in the
// microphone and in the speakers.
struct Stage {
  kavro::testing::TempDir dir;
  std::unique_ptr<kavro::testing::PulseServer> pulse;
  std::vector<kavro::ChildProcess> players;
  std::unique_ptr<test::LiveDesk> desk;
  std::string error;

  explicit Stage(const std::string& name) {
    test::write_tone_wav(dir.path() / "mic.wav", 1000, 0.25, 60);
    test::write_tone_wav(dir.path() / "system.wav", 500, 0.5, 60, 48000, 2);
    auto server = test::start_speakers_and_mic();
    if (!server.ok()) {
      error = server.error();
      return;
    }
    pulse = std::move(server).value();
    keep_playing();
    if (!error.empty()) return;
    desk = std::make_unique<test::LiveDesk>(
        desk_binary(), dir, test::with_pulse_client({{"SONOTAP_INPUT", "pulse"}}, *pulse), name);
    if (!desk->connect()) error = "kavro-desk did not start: " + desk->child().err_text();
  }
  ~Stage() {
    for (auto& p : players) (void)p.kill();
  }

  // Starts the tones again where they have ended (a round may outlast them).
  void keep_playing() {
    const std::pair<const char*, const char*> tones[] = {{"micfeed", "mic.wav"},
                                                         {"speakers", "system.wav"}};
    for (size_t i = 0; i < std::size(tones); ++i) {
      if (i < players.size()) {
        auto ended = players[i].wait_for(std::chrono::milliseconds(0));
        if (!ended.ok() || !ended->has_value()) continue;
      }
      auto player = pulse->paplay(tones[i].first, (dir.path() / tones[i].second).string());
      if (!player.ok()) {
        error = player.error();
        return;
      }
      if (i < players.size()) {
        players[i] = std::move(player).value();
      } else {
        players.push_back(std::move(player).value());
      }
    }
  }
};

// After a stop: the saved session's length, or the error that came instead
// (the idle state comes first, then one of them).
struct Saved {
  bool ok = false;
  uint64_t duration_ms = 0;
  std::string error;
};

Saved wait_saved(test::RawControlClient& c) {
  if (!c.wait_state("idle", 60s)) return {false, 0, "not idle within 60 s"};
  std::optional<test::Line> end = c.wait_live(
      [](const Json& p) {
        const std::string type = p.value("type", "");
        return type == "completed" || type == "error";
      },
      60s);
  if (!end) return {false, 0, "no completed or error event within 60 s"};
  const Json& p = end->json["payload"];
  if (p.value("type", "") == "error") return {false, 0, p.value("message", "")};
  return {true, p["session"].value("durationMs", uint64_t{0}), ""};
}

void BM_Starts(benchmark::State& state) {
  for (auto _ : state) {
    Stage stage("starts");
    if (!stage.error.empty()) return state.SkipWithError(stage.error.c_str());
    test::RawControlClient& c = stage.desk->client();
    int recorded = 0;
    int refused = 0;
    int saved_count = 0;
    double slowest_answer = 0;
    double slowest_recording = 0;
    for (int i = 0; i < rounds(); ++i) {
      stage.keep_playing();
      const std::string id = "start-" + std::to_string(i);
      const auto asked = Clock::now();
      test::Line answer = c.command("live_translation_start", test::start_request(id, {"mic", "system"}));
      const double answered = seconds_since(asked);
      slowest_answer = std::max(slowest_answer, answered);
      if (!answer.json.contains("ok")) {
        ++refused;
        say("Starts: refused after " + std::to_string(answered) + " s: " + answer.raw);
        continue;
      }
      std::optional<test::Line> recording = c.wait_state("recording", 60s);
      if (!recording) {
        say("Starts: " + id + " answered but never recorded");
      } else {
        ++recorded;
        slowest_recording = std::max(slowest_recording, seconds_since(asked));
        // Stopped once the tones are heard (the audio server's null sinks
        // send their first audio a while after a stream starts).
        if (!c.wait_live(
                [](const Json& p) {
                  return p.value("type", "") == "levels" &&
                         std::max(p.value("mic", 0.0), p.value("system", 0.0)) >= 0.02;
                },
                60s)) {
          say("Starts: " + id + " recorded but no sound was heard within 60 s");
        }
      }
      (void)c.command("live_translation_stop");
      Saved saved = wait_saved(c);
      if (saved.ok) {
        ++saved_count;
      } else {
        say("Starts: " + id + " not saved: " + saved.error);
      }
    }
    say("Starts: " + std::to_string(recorded) + " of " + std::to_string(rounds()) +
        " recorded, " + std::to_string(refused) + " refused, " + std::to_string(saved_count) +
        " saved; slowest answer " +
        std::to_string(slowest_answer) + " s, slowest \"Recording\" " +
        std::to_string(slowest_recording) + " s");
    state.counters["recorded"] = recorded;
    state.counters["refused"] = refused;
    state.counters["saved"] = saved_count;
    state.counters["slowest_answer_s"] = slowest_answer;
  }
}
BENCHMARK(BM_Starts)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EarlyStops(benchmark::State& state) {
  for (auto _ : state) {
    Stage stage("early");
    if (!stage.error.empty()) return state.SkipWithError(stage.error.c_str());
    test::RawControlClient& c = stage.desk->client();
    int saved_count = 0;
    int empty = 0;
    uint64_t shortest = UINT64_MAX;
    for (int i = 0; i < rounds(); ++i) {
      stage.keep_playing();
      const std::string id = "early-" + std::to_string(i);
      test::Line answer = c.command("live_translation_start", test::start_request(id, {"mic", "system"}));
      if (!answer.json.contains("ok")) {
        say("EarlyStops: refused: " + answer.raw);
        continue;
      }
      const auto answered = Clock::now();
      // The user's stop, 3 s after the page showed the start: whether the
      // page said "Recording" by then is noted, not waited for.
      std::this_thread::sleep_until(answered + 3s);
      const bool said_recording = c.wait_state("recording", 1ms).has_value();
      (void)c.command("live_translation_stop");
      Saved saved = wait_saved(c);
      if (saved.ok) {
        ++saved_count;
        shortest = std::min(shortest, saved.duration_ms);
      } else {
        if (saved.error.find("no captured audio") != std::string::npos) ++empty;
        say("EarlyStops: " + id + " (" +
            (said_recording ? "said Recording" : "not yet Recording") + ") not saved: " +
            saved.error);
      }
    }
    say("EarlyStops: " + std::to_string(saved_count) + " of " + std::to_string(rounds()) +
        " saved, " + std::to_string(empty) + " without audio; shortest saved " +
        (shortest == UINT64_MAX ? std::string("-") : std::to_string(shortest) + " ms"));
    state.counters["saved"] = saved_count;
    state.counters["without_audio"] = empty;
  }
}
BENCHMARK(BM_EarlyStops)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SilentServer(benchmark::State& state) {
  for (auto _ : state) {
    Stage stage("silent");
    if (!stage.error.empty()) return state.SkipWithError(stage.error.c_str());
    const std::vector<pid_t> servers = test::children_named(::getpid(), "pulseaudio");
    if (servers.size() != 1) return state.SkipWithError("no single private pulseaudio");
    test::StoppedProcess stopped(servers[0]);
    test::RawControlClient& c = stage.desk->client();
    const auto asked = Clock::now();
    test::Line answer = c.command("live_translation_start", test::start_request("s1", {"mic", "system"}));
    const double refused_after = seconds_since(asked);
    say("SilentServer: the start answered after " + std::to_string(refused_after) + " s: " +
        answer.raw);
    c.post("live_translation_start", test::start_request("s2", {"mic", "system"}));
    test::poll_until([&] {
      return stage.desk->child().out_text().find("start requested: session=s2") !=
             std::string::npos;
    });
    const auto quit = Clock::now();
    stage.desk->child().signal(SIGTERM);
    const std::optional<int> code = stage.desk->child().wait_exit();
    const double quit_took = seconds_since(quit);
    say("SilentServer: a quit during the second start took " + std::to_string(quit_took) +
        " s (exit " + (code ? std::to_string(*code) : std::string("?")) + ")");
    state.counters["refused_after_s"] = refused_after;
    state.counters["quit_s"] = quit_took;
  }
}
BENCHMARK(BM_SilentServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
