// bench/notes_save_bench.cpp
// One note saved (`inspiration_save`'s body: a changed text on an existing
// note) in a store of 10,000 notes, against the same save in a store that
// holds only that note: the ratio is what the other 9,999 notes cost a save.
// Also the large store's save after another program touched the file (read
// and parsed again first), and its save when the vault's index lists all
// 10,000 Markdown files (the mirror step at its real size). The goal is an absolute 50 ms for the
// large store. Unbound to any account, in a fresh folder, with the real crash-safe writes.
// The floors: the three crash-safe writes a save makes, of the note alone's sizes and of the
// mirrored large store's, with nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "bench/store_fixture.h"
#include "notes/note_commands.h"
#include "store/record_store.h"
#include "store/vault_mirror.h"

namespace {
namespace fs = std::filesystem;
using kavro::AppPaths;
using kavro::Json;

constexpr char kNotes[] = "local-inspirations";

// `n` notes; note i has the id "note-<i>".
std::vector<Json> notes(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Json{{"id", "note-" + std::to_string(i)},
                       {"text", "An idea for the weekly meeting, number " + std::to_string(i) +
                                    ": follow up with the design review and the release notes."},
                       {"tags", Json::array({"work", "meeting"})},
                       {"createdAt", "2025-01-" + std::to_string(10 + i % 20) + "T08:15:09.007Z"},
                       {"updatedAt", "2025-01-" + std::to_string(10 + i % 20) + "T08:15:09.007Z"},
                       {"transcriptStatus", "none"}});
  }
  return out;
}

// `n` notes written through the store. With `mirrored`, the vault's index
// also lists each note's Markdown file, as it does once every note was saved
// through the program.
struct Fixture : kavro::bench::StoreFixture {
  explicit Fixture(int n, bool mirrored = false) : StoreFixture(kNotes, notes(n)) {
    if (!mirrored) return;
    const std::string vault = (root / "data" / "vault").string();
    std::vector<Json> rows;
    for (int i = 0; i < n; ++i) {
      const std::string title = "An idea for the weekly meeting, number " + std::to_string(i);
      rows.push_back(Json{{"fileName", title + ".md"},
                          {"hash", std::string(64, 'a' + i % 6)},
                          {"id", "note-" + std::to_string(i)},
                          {"root", vault},
                          {"syncedAt", "2025-01-10T08:15:09.007Z"},
                          {"title", title}});
    }
    kavro::bench::write_bench_store(app, kavro::vault::kVaultEntriesStore, rows);
  }
};

void save_one(benchmark::State& state, int n, bool reread = false, bool mirrored = false) {
  Fixture f(n, mirrored);
  kavro::SystemClock clock;
  int i = 0;
  const fs::path file = f.file;
  for (auto _ : state) {
    if (reread) {
      const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      ::utimensat(AT_FDCWD, file.c_str(), now, 0);
    }
    Json input{{"id", "note-" + std::to_string(n / 2)},
               {"text", "changed text " + std::to_string(i++)}};
    auto saved = kavro::notes::save_inspiration(f.app, clock, input);
    if (!saved.ok()) state.SkipWithError(saved.error().c_str());
    benchmark::DoNotOptimize(saved);
  }
}

void BM_InspirationSaveOneIn10000(benchmark::State& state) { save_one(state, 10000); }
BENCHMARK(BM_InspirationSaveOneIn10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InspirationSaveOneIn10000Reread(benchmark::State& state) { save_one(state, 10000, true); }
BENCHMARK(BM_InspirationSaveOneIn10000Reread)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InspirationSaveOneIn10000Mirrored(benchmark::State& state) {
  save_one(state, 10000, false, true);
}
BENCHMARK(BM_InspirationSaveOneIn10000Mirrored)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InspirationSaveOneAlone(benchmark::State& state) { save_one(state, 1); }
BENCHMARK(BM_InspirationSaveOneAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor of a save: its three crash-safe writes (the note store, the note's Markdown file,
// the vault index) of the fixture's sizes, with nothing else.
void write_floor(benchmark::State& state, int n, bool mirrored) {
  Fixture f(n, mirrored);
  const fs::path data = f.root / "data";
  const fs::path index = data / kavro::vault::kVaultEntriesStore / "index.json";
  const auto bytes_of = [](const fs::path& file) {
    auto bytes = kavro::read_whole_file(file);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string(300, 'r');
  };
  const std::pair<fs::path, std::string> files[] = {
      {f.file, bytes_of(f.file)},
      {data / "vault" / "Journal" / "note.md", std::string(200, 'm')},
      {index, bytes_of(index)}};
  for (auto _ : state) {
    for (const auto& [file, bytes] : files) {
      kavro::Status written = kavro::atomic_write(file, bytes);
      if (!written.ok()) state.SkipWithError(written.message().c_str());
    }
  }
}

void BM_ThreeCrashSafeWrites(benchmark::State& state) { write_floor(state, 1, false); }
BENCHMARK(BM_ThreeCrashSafeWrites)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ThreeCrashSafeWritesMirrored10000(benchmark::State& state) {
  write_floor(state, 10000, true);
}
BENCHMARK(BM_ThreeCrashSafeWritesMirrored10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
