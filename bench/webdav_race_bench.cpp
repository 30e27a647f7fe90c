// bench/webdav_race_bench.cpp
// Five installations syncing one WebDAV folder on a private Apache with
// mod_dav (testing/apache_dav.h) at the same moment, round after round: each
// saves a to-do, edits its previous one every second round, deletes one of
// its own every fourth, and syncs, all five at once. Counted: the syncs that
// gave up on a folder the others kept writing (the goal: at most 1 %), the
// passes read again, and the longest sync against a lone installation's sync
// of the same folder in the same run. Then every installation syncs until
// nothing moves, and the benchmark checks that no saved to-do was lost, no
// deletion came back and no edit was reverted.
// KAVRO_RACE_ROUNDS sets the rounds (default 60: 300 syncs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/todos.h"
#include "bench/apache_server.h"
#include "testing/fake_secret_backend.h"
#include "testing/temp_dir.h"
#include "webdav/sync.h"

namespace kavro {
namespace {
using kavro::bench::apache;

using Seconds = std::chrono::duration<double>;

// One installation syncing the remote folder `remote`; its pauses between
// passes are real ones, counted.
struct Installation {
  explicit Installation(const std::string& remote)
      : paths(AppPaths::under(dir.path())),
        secrets(std::make_unique<testing::FakeSecretBackend>()),
        services{paths,
                 secrets,
                 clock,
                 webdav::default_client_options(),
                 nullptr,
                 [this](std::chrono::milliseconds wait) {
                   ++passes_again;
                   std::this_thread::sleep_for(wait);
                 }} {
    bench::turn_on_sync(paths, secrets, remote);
  }
  Result<webdav::SyncSummary> sync() {
    return webdav::webdav_sync_now(services, {[] { return true; }, [] {}}, Json());
  }
  std::map<std::string, std::string> titles() {
    std::map<std::string, std::string> out;
    Result<Json> listed = agents::todo_list(paths, clock);
    if (listed.ok()) {
      for (const Json& todo : *listed) out[todo.value("id", "")] = todo.value("title", "");
    }
    return out;
  }

  testing::TempDir dir;
  AppPaths paths;
  secrets::SecretStore secrets;
  SystemClock clock;
  std::atomic<int> passes_again{0};
  webdav::WebdavServices services;
};

int rounds() {
  const char* set = std::getenv("KAVRO_RACE_ROUNDS");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : 60;
}

constexpr int kInstallations = 5;

void five_at_once(benchmark::State& state) {
  static int folder_number = 0;
  for (auto _ : state) {
    const std::string remote = "Race" + std::to_string(++folder_number);
    std::vector<std::unique_ptr<Installation>> desks;
    for (int d = 0; d < kInstallations; ++d)
      desks.push_back(std::make_unique<Installation>(remote));

    // The baseline: one installation syncing alone (a to-do to push).
    (void)agents::todo_save(desks[0]->paths, desks[0]->clock, Json{{"title", "alone"}});
    auto started = std::chrono::steady_clock::now();
    if (Result<webdav::SyncSummary> alone = desks[0]->sync(); !alone.ok()) {
      state.SkipWithError(alone.error().c_str());
      return;
    }
    const double alone_s = Seconds(std::chrono::steady_clock::now() - started).count();

    struct Run {
      std::map<std::string, std::string> titles;  // id -> last saved title
      std::set<std::string> deleted;
      int syncs = 0;
      int gave_up = 0;
      std::vector<std::string> other_errors;
      double longest_s = 0;
      double total_s = 0;
    };
    std::vector<Run> runs(kInstallations);
    const int n_rounds = rounds();
    auto race = [n_rounds](Installation& desk, const std::string& name, Run& run) {
      std::vector<std::string> mine;
      for (int i = 0; i < n_rounds; ++i) {
        const std::string title = name + "-" + std::to_string(i);
        Result<Json> saved = agents::todo_save(desk.paths, desk.clock, Json{{"title", title}});
        if (!saved.ok()) {
          run.other_errors.push_back(saved.error());
          continue;
        }
        const std::string id = saved->value("id", "");
        run.titles[id] = title;
        mine.push_back(id);
        if (i % 2 == 1 && mine.size() >= 2) {
          const std::string& edited = mine[mine.size() - 2];
          Json todo = *saved;
          todo["id"] = edited;
          todo["title"] = run.titles[edited] + " edited";
          if (agents::todo_save(desk.paths, desk.clock, todo).ok()) {
            run.titles[edited] = todo["title"];
          }
        }
        if (i % 4 == 3 && mine.size() >= 4) {
          const std::string& gone = mine[mine.size() - 4];
          if (agents::todo_delete(desk.paths, desk.clock, gone).ok()) run.deleted.insert(gone);
        }
        const auto began = std::chrono::steady_clock::now();
        Result<webdav::SyncSummary> synced = desk.sync();
        const double took = Seconds(std::chrono::steady_clock::now() - began).count();
        run.longest_s = std::max(run.longest_s, took);
        run.total_s += took;
        ++run.syncs;
        if (synced.ok()) continue;
        if (synced.error().find("Another device kept writing") != std::string::npos) {
          ++run.gave_up;
        } else {
          run.other_errors.push_back(synced.error());
        }
      }
    };
    std::vector<std::thread> threads;
    for (int d = 0; d < kInstallations; ++d) {
      threads.emplace_back([&, d] { race(*desks[d], "d" + std::to_string(d), runs[d]); });
    }
    for (std::thread& thread : threads) thread.join();

    // Every installation in turn until a round moves nothing.
    bool quiet = false;
    for (int round = 0; round < 6 && !quiet; ++round) {
      uint64_t moved = 0;
      for (const auto& desk : desks) {
        Result<webdav::SyncSummary> summary = desk->sync();
        if (!summary.ok()) {
          ++moved;
          continue;
        }
        moved += summary->pushed + summary->pulled + summary->deletions + summary->conflicts;
      }
      quiet = moved == 0;
    }

    int syncs = 0, gave_up = 0, other = 0;
    double longest = 0, total = 0;
    std::map<std::string, std::string> kept;
    std::set<std::string> deleted;
    for (const Run& run : runs) {
      syncs += run.syncs;
      gave_up += run.gave_up;
      other += static_cast<int>(run.other_errors.size());
      for (const std::string& error : run.other_errors) {
        std::fprintf(stderr, "bench: a sync failed: %s\n", error.c_str());
      }
      longest = std::max(longest, run.longest_s);
      total += run.total_s;
      for (const auto& [id, title] : run.titles) {
        if (run.deleted.contains(id)) {
          deleted.insert(id);
        } else {
          kept[id] = title;
        }
      }
    }
    int passes_again = 0;
    for (const auto& desk : desks) passes_again += desk->passes_again;
    const std::map<std::string, std::string> on_first = desks[0]->titles();
    int lost = 0, reverted = 0, came_back = 0, differ = 0;
    for (const auto& [id, title] : kept) {
      auto it = on_first.find(id);
      if (it == on_first.end()) {
        ++lost;
      } else if (it->second != title) {
        ++reverted;
      }
    }
    for (const std::string& id : deleted) came_back += on_first.contains(id) ? 1 : 0;
    for (const auto& desk : desks) differ += desk->titles() == on_first ? 0 : 1;
    if (!quiet || lost > 0 || reverted > 0 || came_back > 0 || differ > 0 || other > 0) {
      state.SkipWithError("the installations did not end alike with every to-do kept");
    }
    state.counters["syncs"] = syncs;
    state.counters["gave_up"] = gave_up;
    state.counters["gave_up_pct"] = 100.0 * gave_up / std::max(syncs, 1);
    state.counters["passes_again_per_sync"] =
        static_cast<double>(passes_again) / std::max(syncs, 1);
    state.counters["alone_s"] = alone_s;
    state.counters["mean_s"] = total / std::max(syncs, 1);
    state.counters["longest_s"] = longest;
    state.counters["longest_vs_alone"] = longest / std::max(alone_s, 1e-3);
    state.counters["lost"] = lost;
    state.counters["came_back"] = came_back;
    state.counters["reverted"] = reverted;
    state.counters["other_errors"] = other;
  }
}

BENCHMARK(five_at_once)
    ->Name("BM_WebdavFiveInstallationsAtOnce")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kavro
