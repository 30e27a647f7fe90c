// bench/transcription_list_bench.cpp
// `local_transcription_list`'s body and the text the page receives (the
// answer serialised as the web view's bridge does), for 1,000 records of 40
// segments each, against the floor of /usr/bin/python3 parsing and
// serialising the same store file (json.loads + json.dumps, timed inside
// Python). The same list after another program touched the file (so it is
// read and parsed again, as every call did before the parsed copy). Also the
// summary answer for 10,000 such records: its time and its
// size in bytes, which must stay well under 16 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/store_fixture.h"
#include "store/record_store.h"
#include "transcription/record_list.h"

namespace {
namespace fs = std::filesystem;
using kavro::AppPaths;
using kavro::Json;
using kavro::OrderedJson;

constexpr char kStore[] = "local-transcriptions";

// `n` records resembling live recordings with `segments` segments each.
std::vector<Json> live_records(int n, int segments) {
  std::vector<Json> records;
  for (int i = 0; i < n; ++i) {
    Json segs = Json::array();
    std::string transcript;
    for (int s = 0; s < segments; ++s) {
      const bool mic = s % 2 == 0;
      const std::string text =
          "We agreed to ship the release candidate on Thursday, item " + std::to_string(s) + ".";
      segs.push_back(
          Json{{"id", "seg-" + std::to_string(s)},
               {"text", text},
               {"translatedText", "我们同意周四发布候选版本，第" + std::to_string(s) + "项。"},
               {"source", mic ? "mic" : "system"},
               {"speakerId", mic ? "local" : "remote"},
               {"speakerName", mic ? "本机" : "远端"},
               {"startMs", s * 4000},
               {"endMs", s * 4000 + 3500},
               {"isFinal", true},
               {"sourceLanguage", "en"},
               {"targetLanguage", "zh"}});
      if (!transcript.empty()) transcript += "\n\n";
      transcript += std::string(mic ? "本机" : "远端") + "：" + text;
    }
    const std::string stamp =
        "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T08:15:09.007Z";
    records.push_back(Json{{"id", "local:live:" + std::to_string(i)},
                           {"title", "Weekly meeting " + std::to_string(i)},
                           {"sourcePath", "/home/u/.local/share/kavro/live/" + std::to_string(i) +
                                              "/20250110_081509.wav"},
                           {"createdAt", stamp},
                           {"startedAt", stamp},
                           {"updatedAt", stamp},
                           {"completedAt", stamp},
                           {"transcriptText", transcript},
                           {"status", "completed"},
                           {"progressPhase", "completed"},
                           {"durationMs", 160000 + i},
                           {"engine", "ilivedata_rtvt"},
                           {"modelId", "ilivedata-rtvt"},
                           {"language", "en"},
                           {"targetLanguage", "zh"},
                           {"liveSessionId", std::to_string(i)},
                           {"syncStatus", "pending"},
                           {"segments", std::move(segs)},
                           {"trackManifest", nullptr}});
  }
  return records;
}

// A store of such records in a fresh folder.
struct Fixture : kavro::bench::StoreFixture {
  Fixture(int n, int segments) : StoreFixture(kStore, live_records(n, segments)) {}
};

// The answer's text as the bridge sends it.
size_t answer_bytes(const AppPaths& app, const kavro::transcription::ListRequest& request,
                    benchmark::State& state) {
  auto answer = kavro::transcription::list_answer(app, request);
  if (!answer.ok()) {
    state.SkipWithError(answer.error().c_str());
    return 0;
  }
  return answer->dump(-1, ' ', false, OrderedJson::error_handler_t::replace).size();
}

void BM_TranscriptionList1000x40(benchmark::State& state) {
  Fixture f(1000, 40);
  size_t bytes = 0;
  for (auto _ : state) bytes = answer_bytes(f.app, {}, state);
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TranscriptionList1000x40)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A changed modification time makes the next call read and parse the file.
void touch(const fs::path& file) {
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, file.c_str(), now, 0);
}

void BM_TranscriptionList1000x40Reread(benchmark::State& state) {
  Fixture f(1000, 40);
  for (auto _ : state) {
    touch(f.file);
    benchmark::DoNotOptimize(answer_bytes(f.app, {}, state));
  }
}
BENCHMARK(BM_TranscriptionList1000x40Reread)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: Python's json.loads + json.dumps of the same file, timed in Python
// (the interpreter's start is not counted), reported as manual time.
void BM_PythonLoadsDumps1000x40(benchmark::State& state) {
  Fixture f(1000, 40);
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys,time\n"
      "t=open(sys.argv[1],encoding=\"utf-8\").read()\n"
      "s=time.perf_counter(); json.dumps(json.loads(t)); print(time.perf_counter()-s)' '" +
      f.file.string() + "'";
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1) seconds = -1;
    if (child != nullptr) ::pclose(child);
    if (seconds < 0) {
      state.SkipWithError("/usr/bin/python3 did not answer");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonLoadsDumps1000x40)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The Recordings page's answer for 10,000 records: summaries only.
void BM_TranscriptionSummaries10000(benchmark::State& state) {
  Fixture f(10000, 40);
  kavro::transcription::ListRequest request;
  request.summaries = true;
  size_t bytes = 0;
  for (auto _ : state) bytes = answer_bytes(f.app, request, state);
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TranscriptionSummaries10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same with a search text matched against the transcripts.
void BM_TranscriptionSearch10000(benchmark::State& state) {
  Fixture f(10000, 40);
  kavro::transcription::ListRequest request;
  request.summaries = true;
  request.search = "candidate ON thursday, item 39";
  for (auto _ : state) benchmark::DoNotOptimize(answer_bytes(f.app, request, state));
}
BENCHMARK(BM_TranscriptionSearch10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
