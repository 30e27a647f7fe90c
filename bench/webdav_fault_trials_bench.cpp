// bench/webdav_fault_trials_bench.cpp
// Reliability trials of the WebDAV sync's deletions around faults, with
// real kavro-desk programs (headless, each with its own application data,
// driven over its control socket) on loopback servers: the project's Apache
// (which keeps conditions and locks), nginx with its DAV extension's locks,
// rclone `serve webdav` (with and without its VFS cache) and the npm
// webdav-server. Each trial counts what went wrong, as a benchmark counter
// and as one line on standard error:
//   AtOnce        3 and 5 desks saving, deleting and syncing at once:
//                 `deletions.json.corrupt-*` copies (and how many parse),
//                 deletion records kept of those made, syncs failed or warned
//                 with "not valid JSON", deletions that came back.
//   BusyFolder    five desks editing every round and deleting 50 to-dos:
//                 deletions that came back, edited to-dos on an older title.
//   LockedRecord  a damaged deletions.json that another client holds locked
//                 while a desk deletes and syncs: whether the deletion came
//                 back once the lock went.
//   DamagedRecord a damaged deletions.json (another client wrote it) while
//                 a desk deletes and syncs: its syncs that failed, and
//                 whether the deletion reached the other desk.
//   LockedFile    todos.json locked by another client while a desk syncs
//                 (also through a link that holds each answer a second):
//                 how long the sync took, whether it named the lock.
//   SlowServer    a desk whose every answer comes 5 s or 7 s late syncs
//                 with a new to-do and with nothing to write, three times
//                 each: syncs that succeeded, the longest.
//   FirstSyncOfMany  a new desk's first sync of a folder of 6,000 to-dos
//                 (KAVRO_TRIAL_TODOS), to be run beside busy loops: whether
//                 it succeeded, how long it took.
//   EmptyFile     an empty settings.json (nginx's answer to a LOCK of an
//                 absent file), todos.json, manifest.json or deletions.json:
//                 syncs failed, to-dos lost.
//   KilledDelete  a desk killed (SIGKILL) at random moments inside
//                 todo_delete, then its to-do store lost: to-dos still listed
//                 that held a deletion, and those a sync then deleted.
//   UnreadActs    the record of a desk's deletions damaged (random bytes,
//                 emptied, a folder) before a sync: deletions brought back,
//                 and whether the answer said so.
//   StoppedSync   a desk's sync stops after it wrote todos.json (the
//                 manifest refused, settings.json torn, the desk killed once
//                 the server took todos.json); the desk then deletes the
//                 to-do it pushed (new, or edited): deletions that came back.
//   KilledSyncs   a desk killed at random moments of its syncs while it
//                 saves and deletes its own to-dos and another desk deletes
//                 too: deletions that came back.
//   SetAsideStop  a desk reads deletions.json torn, sets it aside (copied,
//                 or moved on nginx without COPY) and stops before the
//                 successor is written (killed once it is set aside, killed
//                 before the upload, the upload refused): another desk's
//                 recorded deletion, and its own, that came back.
//   UnreadActsBefore  the same record, a folder or a link to a file
//                 elsewhere before the desk deletes: deletions brought back,
//                 answers that said to-dos were brought back.
//   Silent        a loopback server that takes every connection and never
//                 answers (every request, or only reads): how long a sync
//                 took, and what it said.
//   WrongPassword a desk with a wrong password syncs with the project's
//                 Apache (Basic, Digest): the requests its sync made.
// Not a test: figures to compare two builds of kavro-desk. KAVRO_DESK_BINARY
// names the program to try (default: this build's); KAVRO_TRIAL_ROUNDS sets
// the rounds of the racing trials (default 4) and KAVRO_TRIAL_KILLS the kills
// (default 20). rclone and the npm webdav-server come from
// bench/webdav_trial_tools.sh; a trial whose server is missing says so.
// Run: build/bench/bench_webdav_fault_trials --benchmark_filter=BM_AtOnce 2>&1 | grep '^trials:'
// The trials are in bench/webdav_fault_trials_races.cpp, _kills.cpp and
// _answers.cpp; what they share in bench/webdav_fault_trials_support.h.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/webdav_fault_trials_support.h"

namespace kavro::fault_trials {
namespace {

void register_trials() {
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  };
  for (const char* server :
       {"Apache", "rclone", "rclone-vfs-writes", "rclone-vfs-full", "webdav-server"}) {
    for (int n : {3, 5}) {
      add(std::string("BM_AtOnce/") + server + "/" + std::to_string(n),
          [server, n](benchmark::State& state) { at_once(state, server, n); });
    }
  }
  for (const char* server : {"Apache", "nginx", "rclone"}) {
    add(std::string("BM_BusyFolder/") + server,
        [server](benchmark::State& state) { busy_folder(state, server); });
  }
  for (const char* server : {"Apache", "nginx", "nginx-move-403", "nginx-move-405"}) {
    add(std::string("BM_LockedRecord/") + server,
        [server](benchmark::State& state) { locked_record(state, server); });
  }
  for (const char* server : {"Apache", "nginx", "nginx-without-copy"}) {
    add(std::string("BM_DamagedRecord/") + server,
        [server](benchmark::State& state) { damaged_record(state, server); });
  }
  for (const char* server : {"Apache", "nginx"}) {
    add(std::string("BM_LockedFile/") + server,
        [server](benchmark::State& state) { locked_file(state, server); });
    add(std::string("BM_LockedFile/") + server + "/late", [server](benchmark::State& state) {
      locked_file(state, server, std::chrono::milliseconds(1000));
    });
  }
  for (const int late : {5000, 7000}) {
    add("BM_SlowServer/Apache/" + std::to_string(late), [late](benchmark::State& state) {
      slow_server(state, "Apache", std::chrono::milliseconds(late));
    });
  }
  add("BM_FirstSyncOfMany/Apache",
      [](benchmark::State& state) { first_sync_of_many(state, "Apache"); });
  add("BM_EmptyFile/nginx", [](benchmark::State& state) { empty_file(state, "nginx"); });
  add("BM_KilledDelete/Apache", [](benchmark::State& state) { killed_delete(state, "Apache"); });
  add("BM_UnreadActs/Apache", [](benchmark::State& state) { unread_acts(state, "Apache"); });
  add("BM_StoppedSync/Apache", [](benchmark::State& state) { stopped_sync(state, "Apache"); });
  add("BM_KilledSyncs/Apache", [](benchmark::State& state) { killed_syncs(state, "Apache"); });
  for (const char* server : {"Apache", "nginx-without-copy"}) {
    add(std::string("BM_SetAsideStop/") + server,
        [server](benchmark::State& state) { set_aside_stop(state, server); });
  }
  add("BM_UnreadActsBefore/Apache",
      [](benchmark::State& state) { unread_acts_before(state, "Apache"); });
  add("BM_Silent/reads", [](benchmark::State& state) { silent(state, false); });
  add("BM_Silent/all", [](benchmark::State& state) { silent(state, true); });
  add("BM_WrongPassword/Apache", [](benchmark::State& state) { wrong_password(state); });
}

const bool registered = (register_trials(), true);

}  // namespace
}  // namespace kavro::fault_trials
