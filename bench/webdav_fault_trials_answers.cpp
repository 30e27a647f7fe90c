// bench/webdav_fault_trials_answers.cpp
// The WebDAV fault trials of what a server answers: a damaged record of
// deletions or a file another client holds locked, a server that answers
// late, a first sync of many to-dos, empty files, a server that never
// answers, a wrong password (see
// bench/webdav_fault_trials_bench.cpp).
#include "bench/webdav_fault_trials_support.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/apache_dav.h"
#include "testing/http_server.h"
#include "testing/stale_answer_proxy.h"
#include "webdav/dav_lock_test_support.h"

namespace kavro::fault_trials {

// A and B hold X and Y; deletions.json is damaged and another client locks
// it (on a server that refuses MOVE and COPY, none does); A deletes X and
// syncs; the lock goes (where they are refused, the other client deletes the
// damaged file); B, A and B sync. Counted: runs where X was on A again right after
// its sync, where A's act went with no record written, and where X came
// back in the end (on A, B or the server).
void locked_record(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const int runs = 2;
    int came_back = 0, cleared_without_record = 0, back_at_once = 0;
    std::string first_answer;
    for (int r = 0; r < runs; ++r) {
      HoldingXAndY held = holding_x_and_y(server, "Locked" + std::to_string(r));
      Desk& a = held.a();
      Desk& b = held.b();
      const std::string& x = held.x;
      const webdav::WebdavClient& other = held.other;
      (void)other.put_text({"deletions.json"}, "{\"schemaVersion\":1,\"stores\":");
      {
        std::optional<webdav::DavLock> lock;
        if (!server.name.starts_with("nginx-move-")) {
          lock.emplace(other, other.url_for({"deletions.json"}).value());
        }
        a.call("todo_delete", {{"id", x}});
        const Json answer = a.sync();
        if (r == 0) first_answer = answer.dump();
        const std::string acts = testing::read_file(a.acts());
        cleared_without_record += acts.find(x) == std::string::npos ? 1 : 0;
        back_at_once += a.todos().contains(x) ? 1 : 0;
      }
      if (server.name.starts_with("nginx-move-")) {
        (void)other.send("DELETE", other.url_for({"deletions.json"}).value(), std::nullopt, {});
      }
      b.sync();
      a.sync();
      b.sync();
      const bool back = a.todos().contains(x) || b.todos().contains(x) ||
                        remote_todo_ids(other).contains(x);
      came_back += back ? 1 : 0;
    }
    report(state,
           "LockedRecord " + server.name + ": X came back in " + std::to_string(came_back) +
               " of " + std::to_string(runs) + " runs; A's act cleared with no record in " +
               std::to_string(cleared_without_record) + "; X on A right after its sync in " +
               std::to_string(back_at_once) + "; A's answer: " + first_answer,
           {{"came_back", came_back},
            {"act_cleared", cleared_without_record},
            {"back_at_once", back_at_once}});
  });
}

// Another client writes a damaged deletions.json; desk A deletes X and
// syncs three times, then B syncs. Counted: A's syncs that failed, and the
// runs in which X was gone from B and the server after B's sync.
void damaged_record(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const int runs = 3;
    int syncs = 0, failed = 0, gone = 0;
    std::string first_answer;
    for (int r = 0; r < runs; ++r) {
      HoldingXAndY held = holding_x_and_y(server, "Damaged" + std::to_string(r));
      Desk& a = held.a();
      Desk& b = held.b();
      const std::string& x = held.x;
      const webdav::WebdavClient& other = held.other;
      (void)other.put_text({"deletions.json"}, "{damaged");
      a.call("todo_delete", {{"id", x}});
      for (int n = 0; n < 3; ++n) {
        const Json answer = a.sync();
        ++syncs;
        failed += answer.contains("ok") ? 0 : 1;
        if (r == 0 && n == 0) first_answer = answer.dump().substr(0, 400);
      }
      b.sync();
      gone += !b.todos().contains(x) && !remote_todo_ids(other).contains(x) ? 1 : 0;
    }
    report(state,
           "DamagedRecord " + server.name + ": " + std::to_string(failed) + " of " +
               std::to_string(syncs) + " syncs with a deletion failed; X gone from B and the"
               " server in " + std::to_string(gone) + " of " + std::to_string(runs) +
               " runs; A's first answer: " + first_answer,
           {{"failed", failed}, {"gone", gone}});
  });
}

// Another client holds a lock on todos.json while a desk with a new to-do
// syncs; with `late`, the desk talks to the server through a link that
// holds every answer back that long (slow passes, as on a busy machine).
// Counted: how long the sync took, and whether its failure named the lock.
void locked_file(benchmark::State& state, const std::string& server_name,
                 std::chrono::milliseconds late) {
  on_server(state, server_name, [&](const Server& server) {
    Server through = server;
    std::unique_ptr<testing::StaleAnswerProxy> link;
    if (late.count() > 0) {
      const size_t path = server.url.find('/', server.url.find("//") + 2);
      link = testing::StaleAnswerProxy::start(server.url.substr(0, path)).value();
      link->delay_answers(late);
      through.url = link->url() + server.url.substr(path);
    }
    Desks desks = desks_on(through, "LockedFile", 1);
    Desk& a = *desks[0];
    a.save("One");
    a.sync();
    a.save("Two");
    const webdav::WebdavClient other = other_client(server, "LockedFile");
    webdav::DavLock lock(other, other.url_for({"todos.json"}).value());
    const auto began = std::chrono::steady_clock::now();
    const Json answer = a.sync();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool named = says(answer, "locked");
    report(state,
           "LockedFile " + server.name +
               (late.count() > 0 ? " answers " + std::to_string(late.count()) + " ms late" : "") +
               ": the sync took " + std::to_string(took) +
               " s; its lock named: " + (named ? "yes" : "no") + "; " + answer.dump(),
           {{"seconds", took}, {"named_the_lock", named ? 1 : 0}});
  });
}

// A desk talks to the server through a link that holds every answer back
// `late` (a slow server): three rounds of a sync with a new to-do to write
// and one with nothing to write. Counted: the syncs that succeeded, and the
// longest each kind took.
void slow_server(benchmark::State& state, const std::string& server_name,
                 std::chrono::milliseconds late) {
  on_server(state, server_name, [&](const Server& server) {
    const size_t path = server.url.find('/', server.url.find("//") + 2);
    std::unique_ptr<testing::StaleAnswerProxy> link =
        testing::StaleAnswerProxy::start(server.url.substr(0, path)).value();
    Server through = server;
    through.url = link->url() + server.url.substr(path);
    Desks desks = desks_on(through, "SlowServer", 1);
    Desk& a = *desks[0];
    a.client->set_receive_timeout(std::chrono::seconds(600));
    link->delay_answers(late);
    const int rounds = 3;
    int with_ok = 0, without_ok = 0;
    double with_longest = 0, without_longest = 0;
    std::string failures;
    for (int round = 0; round < rounds; ++round) {
      for (const bool changes : {true, false}) {
        if (changes) a.save("Slow " + std::to_string(round));
        const auto began = std::chrono::steady_clock::now();
        const Json answer = a.sync();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const bool ok = answer.contains("ok");
        (changes ? with_ok : without_ok) += ok ? 1 : 0;
        double& longest = changes ? with_longest : without_longest;
        longest = std::max(longest, took);
        if (!ok) failures += "; " + answer.dump();
      }
    }
    report(state,
           "SlowServer " + server.name + " answers " + std::to_string(late.count()) +
               " ms late: with changes " + std::to_string(with_ok) + " of " +
               std::to_string(rounds) + " succeeded (longest " + std::to_string(with_longest) +
               " s), without " + std::to_string(without_ok) + " of " + std::to_string(rounds) +
               " (longest " + std::to_string(without_longest) + " s)" + failures,
           {{"with_changes_ok", with_ok},
            {"without_changes_ok", without_ok},
            {"with_changes_seconds", with_longest},
            {"without_changes_seconds", without_longest}});
  });
}

// A new desk's first sync of a folder holding KAVRO_TRIAL_TODOS to-dos
// (default 6,000), written there by another client. Run it beside busy
// loops (`stress-ng --cpu 12`) for a busy machine. Counted: whether it
// succeeded, how long it took, the to-dos the desk then holds.
void first_sync_of_many(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const int n = env_count("KAVRO_TRIAL_TODOS", 6000);
    const webdav::WebdavClient other = other_client(server, "Many");
    other.make_remote_folder();
    Json todos = Json::array();
    for (int i = 0; i < n; ++i) {
      const std::string id = "todo-" + std::to_string(i);
      todos.push_back({{"id", id},
                       {"title", "To-do number " + std::to_string(i)},
                       {"completed", i % 3 == 0},
                       {"createdAt", "2025-01-02T00:00:00.000Z"},
                       {"updatedAt", "2025-01-02T00:00:00.000Z"}});
    }
    if (Status put = other.put_text({"todos.json"}, todos.dump()); !put.ok()) {
      state.SkipWithError(("todos.json: " + put.message()).c_str());
      return;
    }
    Desks desks = desks_on(server, "Many", 1);
    Desk& a = *desks[0];
    a.client->set_receive_timeout(std::chrono::seconds(1800));
    const auto began = std::chrono::steady_clock::now();
    const Json answer = a.sync();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool ok = answer.contains("ok");
    const size_t held = a.todos().size();
    report(state,
           "FirstSyncOfMany " + server.name + ": " + std::to_string(n) + " to-dos, " +
               (ok ? "succeeded" : "failed") + " in " + std::to_string(took) + " s; the desk holds " +
               std::to_string(held) + (ok ? "" : "; " + answer.dump()),
           {{"ok", ok ? 1 : 0}, {"seconds", took}, {"held", static_cast<double>(held)}});
  });
}

// An empty file in the folder where the desks keep one: settings.json from
// another client's LOCK of it while absent (then released), or any of the
// four written empty. Counted: syncs of A and B that failed after it, files
// still empty after A's first sync (an earlier version of the program fails
// every sync on an empty settings.json or todos.json), and to-dos either
// lost.
void empty_file(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const struct {
      const char* name;
      const char* file;
      bool by_lock;
    } cases[] = {{"settings.json by LOCK", "settings.json", true},
                 {"settings.json", "settings.json", false},
                 {"todos.json", "todos.json", false},
                 {"manifest.json", "manifest.json", false},
                 {"deletions.json", "deletions.json", false}};
    int failed = 0, syncs = 0, lost = 0, left_empty = 0, n = 0;
    std::string outcomes;
    for (const auto& c : cases) {
      const std::string folder = "Empty" + std::to_string(n++);
      Desks desks = desks_on(server, folder, 2);
      desks[0]->save("One");
      desks[1]->save("Two");
      sync_until_quiet(desks);
      const webdav::WebdavClient other = other_client(server, folder);
      if (c.by_lock) {
        // nginx answers 201 (it made the file), which the lock's own check
        // prints as a failure.
        webdav::DavLock lock(other, other.url_for({c.file}).value());
      } else {
        (void)other.put_text({c.file}, "");
      }
      int failed_here = 0;
      std::string why;
      for (int round = 0; round < 2; ++round) {
        for (const auto& desk : desks) {
          const Json answer = desk->sync();
          ++syncs;
          if (!answer.contains("ok")) {
            ++failed_here;
            why = answer.value("err", Json()).dump();
          }
          if (round == 0 && desk == desks.front()) {
            Result<std::optional<std::string>> text = other.get_text({c.file});
            const bool empty = text.ok() && *text && (*text)->empty();
            left_empty += empty ? 1 : 0;
            if (empty) why += " (still empty after A's sync)";
          }
        }
      }
      for (const auto& desk : desks) lost += 2 - static_cast<int>(desk->todos().size());
      failed += failed_here;
      outcomes += std::string("; ") + c.name + ": " + std::to_string(failed_here) + " of 4 failed" +
                  (why.empty() ? "" : " " + why);
    }
    report(state,
           "EmptyFile " + server.name + ": " + std::to_string(failed) + " of " +
               std::to_string(syncs) + " syncs failed, " + std::to_string(left_empty) + " of " +
               std::to_string(n) + " files still empty after A's first sync, " +
               std::to_string(lost) + " to-dos lost" + outcomes,
           {{"failed", failed}, {"syncs", syncs}, {"left_empty", left_empty}, {"lost", lost}});
  });
}

// A server that accepts and never answers: every request (`all`), or only
// reads (its folders are made). One desk with a to-do syncs.
void silent(benchmark::State& state, bool all) {
  for (auto _ : state) {
    std::unique_ptr<testing::HttpServer> server = testing::HttpServer::start().value();
    server->fallback([all](const testing::RecordedRequest& request) {
      if (all || request.method == "GET") return testing::CannedResponse{.stall_before_head = true};
      return testing::CannedResponse{.status = 201};
    });
    Desk desk;
    desk.client->set_receive_timeout(std::chrono::seconds(600));
    desk.configure(Server{"silent", server->url() + "/dav", nullptr}, "Silent");
    desk.save("One");
    const auto began = std::chrono::steady_clock::now();
    const Json answer = desk.sync();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    size_t requests = server->requests().size();
    report(state,
           std::string("Silent ") + (all ? "to every request" : "to reads") + ": the sync took " +
               std::to_string(took) + " s and made " + std::to_string(requests) + " requests; " +
               answer.dump(),
           {{"seconds", took}, {"requests", static_cast<double>(requests)}});
  }
}

// A desk whose password is wrong syncs once with each of Apache's
// locations; counted from Apache's log: its requests, and its reads of
// manifest.json.
void wrong_password(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
    if (!apache.ok()) {
      state.SkipWithError(("Apache: " + apache.error()).c_str());
      return;
    }
    std::string line_out;
    std::map<std::string, double> counters;
    for (const char* location : {"basic", "digest"}) {
      Desk desk;
      desk.configure(Server{location, (*apache)->http_url() + "/" + location, nullptr}, "Wrong");
      desk.call("webdav_set_password", {{"password", "not the password"}});
      const std::string log_before = (*apache)->access_log();
      const auto before =
          static_cast<size_t>(std::count(log_before.begin(), log_before.end(), '\n'));
      const Json answer = desk.sync();
      // Apache logs a request once answered, one after another: once a
      // later request is logged, so is every request of the sync.
      const Server here{location, (*apache)->http_url() + "/" + location, nullptr};
      (void)other_client(here, "Wrong").probe();
      for (int wait = 0; wait < 200; ++wait) {
        if ((*apache)->access_log().find(std::string(" PROPFIND /") + location + "/") !=
            std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::istringstream log((*apache)->access_log());
      std::string line;
      size_t seen = 0, requests = 0, reads = 0;
      while (std::getline(log, line)) {
        if (seen++ < before || line.find(" PROPFIND ") != std::string::npos) continue;
        ++requests;
        reads += line.find(" GET ") != std::string::npos &&
                         line.find("/Wrong/manifest.json") != std::string::npos
                     ? 1
                     : 0;
      }
      line_out += std::string("; ") + location + ": " + std::to_string(requests) + " requests, " +
                  std::to_string(reads) + " reads of manifest.json, " + answer.dump();
      counters[std::string(location) + "_requests"] = static_cast<double>(requests);
      counters[std::string(location) + "_reads"] = static_cast<double>(reads);
    }
    report(state, "WrongPassword Apache" + line_out, counters);
  }
}

}  // namespace kavro::fault_trials
