// bench/webdav_sync_bench.cpp
// A first WebDAV sync into a new installation through a private Apache with
// mod_dav (testing/apache_dav.h): pulling 6,000 to-dos against pulling 1,000
// in the same run (each pulled to-do is stored and mirrored as a Markdown
// file; the goal is a cost linear in the to-dos, 6,000 at most 7.5 times
// 1,000). And the peak memory the sync gains while refusing a 60 MiB
// todos.json that holds one string never closed (the goal: at most twice the
// answer plus 40 MiB); Apache runs in its own process, so only the client's
// side is counted. And the peak memory a sync gains against a deletions.json
// holding as many records as it keeps (kMaxDeletionRecords) and a todos.json
// of 6,000 to-dos, saving one and deleting one, as a ratio to the bytes the
// sync reads there and in the local store (the goal: a few times them, at
// most 6).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/todos.h"
#include "base/atomic_file.h"
#include "bench/apache_server.h"
#include "bench/proc_memory.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "testing/fake_secret_backend.h"
#include "testing/temp_dir.h"
#include "webdav/deletion_records.h"
#include "webdav/sync.h"

namespace kavro {
namespace {
using kavro::bench::apache;
namespace fs = std::filesystem;
using kavro::bench::proc_status_kib;
using kavro::bench::reset_peak;

// One installation: its own application data and secrets, WebDAV on against
// the remote folder `remote`.
struct Installation {
  explicit Installation(const std::string& remote)
      : paths(AppPaths::under(dir.path())),
        secrets(std::make_unique<testing::FakeSecretBackend>()),
        services{paths, secrets, clock, webdav::default_client_options(), nullptr} {
    bench::turn_on_sync(paths, secrets, remote);
  }
  Result<webdav::SyncSummary> sync() {
    return webdav::webdav_sync_now(services, {[] { return true; }, [] {}}, Json());
  }

  testing::TempDir dir;
  AppPaths paths;
  secrets::SecretStore secrets;
  SystemClock clock;
  webdav::WebdavServices services;
};

std::vector<Json> todos(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Json{{"id", "todo:" + std::to_string(100000 + i) + "-2fa1-11d2"},
                       {"title", "Follow up on the design review, item " + std::to_string(i)},
                       {"completed", i % 3 == 0},
                       {"dueDate", "2025-02-" + std::to_string(10 + i % 18)},
                       {"createdAt", "2025-01-10T08:15:09.007Z"},
                       {"updatedAt", "2025-01-10T08:15:09.007Z"}});
  }
  return out;
}

// The remote folder "<name><n>" holding n to-dos, pushed there once by an
// installation that had them.
std::string seeded_folder(int n, const std::string& name = "Pull") {
  const std::string remote = name + std::to_string(n);
  Installation seeder(remote);
  const fs::path store = store::local_store_path(seeder.paths, "local-todos").value();
  (void)store::write_array(store, todos(n));
  Result<webdav::SyncSummary> pushed = seeder.sync();
  if (!pushed.ok() || pushed->pushed != static_cast<uint64_t>(n)) {
    std::fprintf(stderr, "bench: seeding %d to-dos failed: %s\n", n,
                 pushed.ok() ? "not all pushed" : pushed.error().c_str());
    std::exit(1);
  }
  return remote;
}

void first_pull(benchmark::State& state, int n) {
  const std::string remote = seeded_folder(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<Installation>(remote);
    state.ResumeTiming();
    Result<webdav::SyncSummary> pulled = fresh->sync();
    state.PauseTiming();
    if (!pulled.ok()) {
      state.SkipWithError(pulled.error().c_str());
    } else if (pulled->pulled != static_cast<uint64_t>(n)) {
      state.SkipWithError("not every to-do was pulled");
    }
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["todos"] = n;
}

constexpr size_t kBadAnswerBytes = size_t{60} << 20;

void refuse_bad_answer(benchmark::State& state) {
  Installation device("Refusal");
  if (Result<webdav::SyncSummary> first = device.sync(); !first.ok()) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  // Written where Apache serves it from: one string that never closes.
  const fs::path remote_todos = apache().folder("basic") / "Refusal" / "todos.json";
  {
    std::string bad = "[{\"id\": \"t1\", \"title\": \"" + std::string(kBadAnswerBytes - 40, 'a');
    if (Status written = atomic_write(remote_todos, bad); !written.ok()) {
      state.SkipWithError(written.message().c_str());
      return;
    }
  }
  double worst_mib = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const long before = proc_status_kib("VmRSS");
    reset_peak();
    Result<webdav::SyncSummary> refused = device.sync();
    const long grown = proc_status_kib("VmHWM") - before;
    if (refused.ok()) {
      state.SkipWithError("the bad answer was taken");
    } else {
      state.SetLabel(refused.error());
    }
    worst_mib = std::max(worst_mib, static_cast<double>(grown) / 1024);
  }
  state.counters["peak_extra_MiB"] = worst_mib;
  state.counters["answer_MiB"] = static_cast<double>(kBadAnswerBytes) / (1 << 20);
  state.counters["goal_MiB"] = 2 * static_cast<double>(kBadAnswerBytes) / (1 << 20) + 40;
}

// A sync that saves one to-do and deletes one, against a full record of
// deletions: what it reads is deletions.json (twice: once more just before
// it writes it), todos.json, the manifest and the settings.
void sync_against_full_records(benchmark::State& state) {
  constexpr int kTodos = 6000;
  const std::string remote = seeded_folder(kTodos, "FullRecords");
  const fs::path folder = apache().folder("basic") / remote;
  {
    webdav::DeletionRecords records;
    for (size_t i = 0; i < webdav::kMaxDeletionRecords; ++i) {
      records.add("todos", "todo:" + std::to_string(500000 + i) + "-7c1e-4b0a-9d3f-2e8a51c06b44",
                  std::string(64, "0123456789abcdef"[i % 16]), "2025-01-10T08:15:09.007Z");
    }
    if (Status written = atomic_write(folder / webdav::kDeletionsFile, records.text());
        !written.ok()) {
      state.SkipWithError(written.message().c_str());
      return;
    }
  }
  Installation device(remote);
  if (Result<webdav::SyncSummary> first = device.sync(); !first.ok()) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  double worst_ratio = 0, worst_mib = 0, read_mib = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)agents::todo_save(device.paths, device.clock, Json{{"title", "one more"}});
    const std::string gone = todos(kTodos)[static_cast<size_t>(n++)]["id"];
    (void)agents::todo_delete(device.paths, device.clock, gone);
    const fs::path local = store::local_store_path(device.paths, "local-todos").value();
    std::error_code ec;
    const double read_bytes =
        2.0 * static_cast<double>(fs::file_size(folder / webdav::kDeletionsFile, ec)) +
        static_cast<double>(fs::file_size(folder / "todos.json", ec)) +
        static_cast<double>(fs::file_size(folder / "manifest.json", ec)) +
        static_cast<double>(fs::file_size(local, ec));
    ::malloc_trim(0);
    const long before = proc_status_kib("VmRSS");
    reset_peak();
    state.ResumeTiming();
    Result<webdav::SyncSummary> synced = device.sync();
    state.PauseTiming();
    const long grown = proc_status_kib("VmHWM") - before;
    if (!synced.ok()) {
      state.SkipWithError(synced.error().c_str());
    } else if (synced->pushed != 1) {
      state.SkipWithError("the new to-do was not pushed");
    }
    worst_mib = std::max(worst_mib, static_cast<double>(grown) / 1024);
    worst_ratio = std::max(worst_ratio, static_cast<double>(grown) * 1024 / read_bytes);
    read_mib = read_bytes / (1 << 20);
    state.ResumeTiming();
  }
  state.counters["read_MiB"] = read_mib;
  state.counters["peak_extra_MiB"] = worst_mib;
  state.counters["peak_vs_read"] = worst_ratio;
  state.counters["goal_vs_read"] = 6;
}

int register_all() {
  for (int n : {1000, 6000}) {
    benchmark::RegisterBenchmark(("BM_WebdavFirstPull" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& s) { first_pull(s, n); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_WebdavSyncAgainstFullDeletionRecords", sync_against_full_records)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_WebdavRefusesBadAnswer", refuse_bad_answer)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  return 0;
}
const int g_registered = register_all();

}  // namespace
}  // namespace kavro
