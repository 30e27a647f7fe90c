// bench/notes_bound_save_bench.cpp
// One note saved (`inspiration_save`'s body: a changed text on an existing
// note) while an account is bound whose cache holds the notes as synced
// (1,000 and 10,000 of them): with 200,000 made-up deletes remembered in
// that cache (`unsentDeletes`, as a damaged or hand-edited cache.json may
// hold them) against the same save without any. Measured twice: the saves
// that follow a first one, and the first save after cache.json was written
// so (each time anew), which reads them all. Also the peak memory a save
// adds. A cache keeps at most 10,000 such deletes, which cost a save about
// what 1,800 notes' copies in the cache cost. The goals: the saves that
// follow within 1.25 times those without in the store of 10,000 notes (the
// notes' large size, as in bench_notes_save), within 2 times in that of
// 1,000. In a fresh folder, with the real crash-safe writes; nothing talks
// to the network.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "bench/proc_memory.h"
#include "bench/store_fixture.h"
#include "notes/cloud/cloud_state.h"
#include "notes/note_commands.h"
#include "store/json_text.h"

namespace {
namespace fs = std::filesystem;
using kavro::Json;
using kavro::bench::proc_status_kib;
using kavro::bench::reset_peak;

constexpr char kNotes[] = "local-inspirations";
constexpr int kMadeUp = 200000;

std::vector<Json> notes(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Json{{"id", "inspiration:note-" + std::to_string(i)},
                       {"text", "An idea for the weekly meeting, number " + std::to_string(i) +
                                    ": follow up with the design review and the release notes."},
                       {"tags", Json::array({"work", "meeting"})},
                       {"createdAt", "2025-01-" + std::to_string(10 + i % 20) + "T08:15:09.007Z"},
                       {"updatedAt", "2025-01-" + std::to_string(10 + i % 20) + "T08:15:09.007Z"},
                       {"transcriptStatus", "none"},
                       {"version", 1},
                       {"syncState", "synced"}});
  }
  return out;
}

// `n` notes in their store, account "u" bound, and its cache.json's bytes:
// the notes as synced, with `made_up` remembered deletes of notes nobody
// has.
struct Fixture : kavro::bench::StoreFixture {
  Fixture(int n, int made_up) : StoreFixture(kNotes, notes(n)) {
    kavro::SystemClock clock;
    if (!kavro::notes::cloud::inspiration_cloud_bind(app, clock, "u", "http://127.0.0.1:9").ok())
      std::abort();
    account = kavro::notes::cloud::account_dir(app, "u").value();
    Json cache{{"cursor", "c-1000"},
               {"records", notes(n)},
               {"schemaVersion", 1},
               {"tombstones", Json::array()}};
    if (made_up > 0) {
      Json unsent = Json::object();
      for (int i = 0; i < made_up; ++i) {
        unsent["inspiration:made-up-" + std::to_string(i)] = i % 7;
      }
      cache["unsentDeletes"] = std::move(unsent);
    }
    cache_bytes = kavro::store::pretty_json(cache);
    write_cache();
  }
  void write_cache() const {
    if (!kavro::atomic_write(account / "cache.json", cache_bytes).ok()) std::abort();
  }

  fs::path account;
  std::string cache_bytes;
};

bool save(benchmark::State& state, const Fixture& f, int i) {
  const Json input{{"id", "inspiration:note-500"}, {"text", "changed text " + std::to_string(i)}};
  auto saved = kavro::notes::save_inspiration(f.app, kavro::SystemClock(), input);
  if (!saved.ok()) {
    state.SkipWithError(saved.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(saved);
  return true;
}

// The process's resident size now, with the heap it freed handed back.
long resident_kib() {
  ::malloc_trim(0);
  return proc_status_kib("VmRSS");
}

// Saves one after another, after a first one; the peak memory the saves
// added over the process's size before them.
void saves(benchmark::State& state, int n, int made_up) {
  Fixture f(n, made_up);
  int i = 0;
  if (!save(state, f, i++)) return;
  const long before = resident_kib();
  reset_peak();
  for (auto _ : state) {
    if (!save(state, f, i++)) return;
  }
  state.counters["peak_extra_MiB"] =
      static_cast<double>(proc_status_kib("VmHWM") - before) / 1024.0;
}

// The first save after cache.json was written, each time anew; the most
// memory one added.
void first_saves(benchmark::State& state, int n, int made_up) {
  Fixture f(n, made_up);
  int i = 0;
  long worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.write_cache();
    const long before = resident_kib();
    reset_peak();
    state.ResumeTiming();
    if (!save(state, f, i++)) return;
    worst = std::max(worst, proc_status_kib("VmHWM") - before);
  }
  state.counters["peak_extra_MiB"] = static_cast<double>(worst) / 1024.0;
}

void BM_BoundSaveOneIn1000(benchmark::State& state) { saves(state, 1000, 0); }
BENCHMARK(BM_BoundSaveOneIn1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BoundSaveOneIn1000With200000UnsentDeletes(benchmark::State& state) {
  saves(state, 1000, kMadeUp);
}
BENCHMARK(BM_BoundSaveOneIn1000With200000UnsentDeletes)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_BoundSaveOneIn10000(benchmark::State& state) { saves(state, 10000, 0); }
BENCHMARK(BM_BoundSaveOneIn10000)->Unit(benchmark::kMillisecond)->MinTime(10.0);

void BM_BoundSaveOneIn10000With200000UnsentDeletes(benchmark::State& state) {
  saves(state, 10000, kMadeUp);
}
BENCHMARK(BM_BoundSaveOneIn10000With200000UnsentDeletes)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(10.0);

void BM_BoundFirstSaveOneIn1000(benchmark::State& state) { first_saves(state, 1000, 0); }
BENCHMARK(BM_BoundFirstSaveOneIn1000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BoundFirstSaveOneIn1000With200000UnsentDeletes(benchmark::State& state) {
  first_saves(state, 1000, kMadeUp);
}
BENCHMARK(BM_BoundFirstSaveOneIn1000With200000UnsentDeletes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
