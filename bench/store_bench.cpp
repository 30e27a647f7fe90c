// bench/store_bench.cpp
// Cost of the store operations as a store grows: reading and parsing,
// listing (read and sort) and one save (the changed record serialised, the
// file joined from the kept texts, crash-safe write with two flushes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench/store_fixture.h"
#include "store/json_text.h"
#include "store/record_store.h"

namespace {
using kavro::Json;

// `n` records resembling transcription records.
std::vector<Json> transcription_records(int n) {
  std::vector<Json> records;
  for (int i = 0; i < n; ++i) {
    records.push_back(
        Json{{"id", "rec-" + std::to_string(i)},
             {"createdAt", "2025-01-" + std::to_string(10 + i % 20) + "T08:15:09.007Z"},
             {"title", "Weekly meeting " + std::to_string(i)},
             {"durationMs", 1234567 + i},
             {"sourcePath", "/home/u/.local/share/x/live-translations/recovery/a.wav"},
             {"segments", Json::array({Json{{"start", 0.5}, {"text", "hello"}}})}});
  }
  return records;
}

// A store of `n` such records in a fresh folder.
struct Fixture : kavro::bench::StoreFixture {
  explicit Fixture(int n) : StoreFixture("local-transcriptions", transcription_records(n)) {}
};

void BM_ReadArray(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::store::read_array(f.file));
}
BENCHMARK(BM_ReadArray)->Arg(100)->Arg(1000)->Arg(10000);

void BM_ListStore(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(kavro::store::list_store(f.app, "local-transcriptions"));
}
BENCHMARK(BM_ListStore)->Arg(100)->Arg(1000)->Arg(10000);

void BM_SaveStoreValue(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    Json record{{"id", "rec-" + std::to_string(i++ % 10)}, {"title", "changed"}};
    benchmark::DoNotOptimize(kavro::store::save_store_value(f.app, "local-transcriptions", record));
  }
}
BENCHMARK(BM_SaveStoreValue)->Arg(100)->Arg(1000);

}  // namespace
