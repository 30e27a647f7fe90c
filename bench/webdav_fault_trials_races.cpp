// bench/webdav_fault_trials_races.cpp
// The WebDAV fault trials of desks racing each other: three and five desks
// saving, deleting and syncing at once, and five editing one folder every
// round (see bench/webdav_fault_trials_bench.cpp).
#include "bench/webdav_fault_trials_support.h"

#include <barrier>
#include <cstdio>
#include <thread>

namespace kavro::fault_trials {

// Each of the n threads runs `rounds` rounds on its own desk. A round saves a to-do and, from the
// third round on, deletes the one saved two rounds earlier. The desk then waits for the others and
// syncs. With the default 4 rounds, each desk deletes its first two to-dos, so 3 desks make up to
// 6 deletions.
void at_once(benchmark::State& state, const std::string& server_name, int n_desks) {
  on_server(state, server_name, [&](const Server& server) {
    const std::string folder = "AtOnce" + std::to_string(n_desks);
    Desks desks = desks_on(server, folder, n_desks);
    const int rounds = env_count("KAVRO_TRIAL_ROUNDS", 4);
    // Every thread arrives here once per round, so all desks start each sync together and race on
    // the server's files.
    std::barrier all(n_desks);
    struct Run {
      std::vector<std::string> mine;
      std::set<std::string> deleted;
      // Each Run is written only by its own thread, and it is read only after the join. The errors
      // set keeps each distinct failure text once.
      int failed_json = 0, warned_json = 0, failed_other = 0;
      std::set<std::string> errors;
    };
    std::vector<Run> runs(n_desks);
    std::vector<std::thread> threads;
    for (int d = 0; d < n_desks; ++d) {
      threads.emplace_back([&, d] {
        Desk& desk = *desks[d];
        Run& run = runs[d];
        for (int i = 0; i < rounds; ++i) {
          run.mine.push_back(desk.save("d" + std::to_string(d) + "-" + std::to_string(i)));
          if (i >= 2) {
            // mine already holds i + 1 ids here, so index i - 2 is in range from the third round
            // on.
            const std::string& gone = run.mine[i - 2];
            // Only deletions whose answer holds "ok" count, so a refused delete is never expected
            // to stay gone.
            if (desk.call("todo_delete", {{"id", gone}}).contains("ok")) run.deleted.insert(gone);
          }
          all.arrive_and_wait();
          const Json answer = desk.sync();
          // A failed sync counts as "not valid JSON" or as another failure, judged by its answer.
          // A sync that succeeds but mentions the phrase in its notices counts as warned.
          if (!answer.contains("ok")) {
            (says(answer, "not valid JSON") ? run.failed_json : run.failed_other) += 1;
            run.errors.insert(answer.value("err", Json()).dump());
          } else if (says(answer["ok"].value("notices", Json::array()), "not valid JSON")) {
            ++run.warned_json;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // The syncs after the race settle the folder, and their result is reported as the desks still
    // failing at the end.
    const int failing_at_end = sync_until_quiet(desks);

    const webdav::WebdavClient other = other_client(server, folder);
    int copies = 0, copies_parse = 0;
    // Every remote file with the corrupt-copy prefix is counted, and those that read as a JSON
    // object are counted apart.
    for (const std::string& name : remote_names(other, "deletions.json.corrupt-")) {
      ++copies;
      copies_parse += remote_json(other, name).is_object() ? 1 : 0;
    }
    const Json record = remote_json(other, "deletions.json");
    Json kept = Json::object();
    // If deletions.json is missing or shaped otherwise, kept stays empty, and every deletion then
    // counts as not kept.
    if (record.is_object() && record.contains("stores") && record["stores"].is_object()) {
      kept = record["stores"].value("todos", Json::object());
    }
    int deleted = 0, recorded = 0, came_back = 0, failed_json = 0, warned_json = 0, other_fail = 0;
    const auto on_first = desks[0]->todos();
    std::set<std::string> errors;
    for (const Run& run : runs) {
      errors.insert(run.errors.begin(), run.errors.end());
      failed_json += run.failed_json;
      warned_json += run.warned_json;
      other_fail += run.failed_other;
      for (const std::string& id : run.deleted) {
        ++deleted;
        recorded += kept.contains(id) ? 1 : 0;
        // A deletion counts as back when the first desk still lists the to-do after all syncs.
        came_back += on_first.contains(id) ? 1 : 0;
      }
    }
    for (const std::string& error : errors) {
      std::fprintf(stderr, "trials: AtOnce %s: a sync failed: %s\n", server.name.c_str(),
                   error.c_str());
    }
    // snprintf cuts the line to fit its 400 bytes, while the counters passed to report stay whole.
    char line[400];
    std::snprintf(line, sizeof line,
                  "AtOnce %s %d desks x %d rounds: %d corrupt copies (%d parse), %d of %d "
                  "deletion records kept, %d syncs failed and %d warned \"not valid JSON\", "
                  "%d other failures, %d deletions came back; %d desks still failing at the end",
                  server.name.c_str(), n_desks, rounds, copies, copies_parse, recorded, deleted,
                  failed_json, warned_json, other_fail, came_back, failing_at_end);
    report(state, line,
           {{"corrupt_copies", copies},
            {"corrupt_copies_parse", copies_parse},
            {"records_kept", recorded},
            {"deletions", deleted},
            {"failed_not_valid_json", failed_json},
            {"warned_not_valid_json", warned_json},
            {"failed_other", other_fail},
            {"came_back", came_back},
            {"failing_at_end", failing_at_end}});
  });
}

// Five desks, ten to-dos each seen by all; then every round each desk saves
// one, edits the one it saved the round before (six rounds: 30 edited) and
// deletes one of its first ten (50 deletions), and all sync at once.
void busy_folder(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    // kRounds is both the number of seeds per desk and the number of rounds, so round i deletes
    // seed i. That makes 5 × 10 = 50 deletions.
    constexpr int kDesks = 5, kRounds = 10;
    Desks desks = desks_on(server, "Busy", kDesks);
    std::vector<std::vector<std::string>> seeded(kDesks);
    for (int d = 0; d < kDesks; ++d) {
      for (int i = 0; i < kRounds; ++i) {
        seeded[d].push_back(desks[d]->save("seed" + std::to_string(d) + "-" + std::to_string(i)));
      }
    }
    sync_until_quiet(desks);
    std::barrier all(kDesks);
    // Each desk's map is touched only by its own thread. It holds the title that desk last wrote
    // for each id it saved.
    std::vector<std::map<std::string, std::string>> edited(kDesks);  // id -> last title
    std::vector<std::thread> threads;
    for (int d = 0; d < kDesks; ++d) {
      threads.emplace_back([&, d] {
        Desk& desk = *desks[d];
        std::string previous;
        for (int i = 0; i < kRounds; ++i) {
          const std::string title = "d" + std::to_string(d) + "-" + std::to_string(i);
          const std::string id = desk.save(title);
          // Edits happen only in rounds 1 to 6, six per desk and 30 in all. Each edit appends "
          // edited" to the title the map holds.
          if (!previous.empty() && i <= 6) {
            desk.save(edited[d][previous] + " edited", previous);
            edited[d][previous] += " edited";
          }
          edited[d][id] = title;
          previous = id;
          desk.call("todo_delete", {{"id", seeded[d][i]}});
          all.arrive_and_wait();
          desk.sync();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    sync_until_quiet(desks);
    const auto on_first = desks[0]->todos();
    int came_back = 0, older = 0, edits = 0, lost = 0;
    for (int d = 0; d < kDesks; ++d) {
      for (const std::string& id : seeded[d]) came_back += on_first.contains(id) ? 1 : 0;
      // A saved to-do missing from the first desk counts as lost. Among the rest, only titles
      // ending " edited" count as edits. Example: "d2-3 edited" written, but the first desk shows
      // "d2-3", so it counts as older.
      for (const auto& [id, title] : edited[d]) {
        if (!on_first.contains(id)) {
          ++lost;
          continue;
        }
        if (!title.ends_with(" edited")) continue;
        ++edits;
        older += on_first.at(id) != title ? 1 : 0;
      }
    }
    char line[300];
    std::snprintf(line, sizeof line,
                  "BusyFolder %s: %d of %d deletions came back, %d of %d edited to-dos on an "
                  "older title, %d saved to-dos lost",
                  server.name.c_str(), came_back, kDesks * kRounds, older, edits, lost);
    report(state, line, {{"came_back", came_back}, {"older_title", older}, {"lost", lost}});
  });
}

}  // namespace kavro::fault_trials
