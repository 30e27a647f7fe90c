// bench/json_refusal_bench.cpp
// What one bad answer costs the JSON reader (base/json_parse.h): for 16 MiB
// answers of several shapes that end in a syntax error, the peak memory the
// process gains while refusing (VmHWM over the resident size before, the
// answer already in memory), as a multiple of the answer's size; and, in the
// same run, the same for nlohmann's own sax_parse, the reader it replaces.
// Reading a valid pretty-printed document is timed against nlohmann too: an
// answer of 1 MiB and more is read twice, checked before it is built.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "base/json_parse.h"
#include "bench/proc_memory.h"

namespace kavro {
namespace {
using kavro::bench::proc_status_kib;
using kavro::bench::reset_peak;

constexpr size_t kAnswerBytes = 16 << 20;

std::string long_string_answer() {
  return "\"" + std::string(kAnswerBytes, 'a') + "\" x";
}

std::string truncated_records() {
  std::string text = "[";
  while (text.size() < kAnswerBytes) {
    text += "\n  {\n    \"id\": \"local:1234\",\n    \"title\": \"Weekly sync\",\n    \"n\": 12\n  },";
  }
  return text;  // ends in a comma: the next value never comes
}

const std::map<std::string, std::function<std::string()>>& shapes() {
  static const std::map<std::string, std::function<std::string()>> all = {
      {"blanks", [] { return std::string(kAnswerBytes, ' ') + "\x01"; }},
      {"line_breaks", [] { return std::string(kAnswerBytes, '\n') + "\x01"; }},
      {"open_array_of_blanks", [] { return "[" + std::string(kAnswerBytes, ' ') + "x"; }},
      {"long_string_then_letter", long_string_answer},
      {"truncated_records", truncated_records},
  };
  return all;
}

// nlohmann's sax_parse into the same builder: the reader before.
bool nlohmann_read(const std::string& text) {
  JsonBuilder builder;
  return Json::sax_parse(text.begin(), text.end(), &builder);
}

bool our_read(const std::string& text) { return parse_json(text).ok(); }

struct Figures {
  double ours = 0, theirs = 0;  // worst peak, as a multiple of the answer
};
// Namespace-scope, before the report that prints them at exit.
std::map<std::string, Figures> g_figures;

void refuse(benchmark::State& state, const std::string& shape, bool ours) {
  const std::string text = shapes().at(shape)();
  double worst = 0;
  for (auto _ : state) {
    ::malloc_trim(0);  // what an earlier pass freed must not be counted as free room
    const long before = proc_status_kib("VmRSS");
    reset_peak();
    const bool read = ours ? our_read(text) : nlohmann_read(text);
    const long grown = proc_status_kib("VmHWM") - before;
    if (read) state.SkipWithError("the answer was read");
    worst = std::max(worst, static_cast<double>(grown) * 1024 / static_cast<double>(text.size()));
  }
  state.counters["peak_x_answer"] = worst;
  (ours ? g_figures[shape].ours : g_figures[shape].theirs) = worst;
}

std::string pretty_records() {
  std::string text = "[";
  for (int i = 0; text.size() < kAnswerBytes; ++i) {
    text += std::string(i ? "," : "") + "\n  {\n    \"id\": \"local:" + std::to_string(i) +
            "\",\n    \"title\": \"Weekly sync \\u00e9\",\n    \"durationMs\": 12345,\n    "
            "\"segments\": [ 1.5, true, null ]\n  }";
  }
  return text + "\n]";
}

double g_valid_ours = 0, g_valid_theirs = 0;  // best MiB/s

void read_valid(benchmark::State& state, bool ours) {
  static const std::string text = pretty_records();
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool read = ours ? our_read(text) : nlohmann_read(text);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!read) state.SkipWithError("the document was refused");
    best = std::max(best, static_cast<double>(text.size()) / (1 << 20) / s);
  }
  (ours ? g_valid_ours : g_valid_theirs) = best;
  if (ours && g_valid_theirs > 0) state.counters["vs_nlohmann"] = best / g_valid_theirs;
}

struct Report {
  ~Report() {
    std::printf("\nPeak extra memory while refusing a 16 MiB answer (x answer size):\n");
    for (const auto& [shape, f] : g_figures) {
      std::printf("  %-26s reader %6.2f   nlohmann sax_parse %6.2f\n", shape.c_str(), f.ours,
                  f.theirs);
    }
    if (g_valid_theirs > 0) {
      std::printf("Reading a valid 16 MiB document: %.0f MiB/s, %.0f%% of nlohmann's %.0f MiB/s\n",
                  g_valid_ours, 100 * g_valid_ours / g_valid_theirs, g_valid_theirs);
    }
  }
} g_report;

int register_all() {
  for (const auto& [shape, make] : shapes()) {
    benchmark::RegisterBenchmark(("BM_NlohmannRefuses/" + shape).c_str(),
                                 [shape](benchmark::State& s) { refuse(s, shape, false); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ReaderRefuses/" + shape).c_str(),
                                 [shape](benchmark::State& s) { refuse(s, shape, true); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_NlohmannReadsValid",
                               [](benchmark::State& s) { read_valid(s, false); })
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReaderReadsValid",
                               [](benchmark::State& s) { read_valid(s, true); })
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  return 0;
}
const int g_registered = register_all();

}  // namespace
}  // namespace kavro
