// bench/webdav_fault_trials_kills.cpp
// The WebDAV fault trials of kills and stops: a desk killed inside a
// deletion or a sync, a sync that stops after it wrote some files or set
// the record of deletions aside, and a damaged record of a desk's own
// deletions (see bench/webdav_fault_trials_bench.cpp).
#include "bench/webdav_fault_trials_support.h"

#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "testing/stale_answer_proxy.h"

namespace kavro::fault_trials {

namespace {

// The acts file's ids (none when it does not read).
std::set<std::string> act_ids(const Desk& desk) {
  std::set<std::string> ids;
  const Json acts = Json::parse(testing::read_file(desk.acts()), nullptr, false);
  if (acts.is_object() && acts.contains("deleted") && acts["deleted"].is_object()) {
    for (const auto& [id, _] : acts["deleted"].items()) ids.insert(id);
  }
  return ids;
}

// A proxy in front of `server` (the origin of its URL), and the server as a
// desk behind the proxy reaches it.
std::pair<std::unique_ptr<testing::StaleAnswerProxy>, Server> behind_proxy(const Server& server) {
  const size_t path = server.url.find('/', server.url.find("//") + 2);
  std::unique_ptr<testing::StaleAnswerProxy> proxy =
      testing::StaleAnswerProxy::start(server.url.substr(0, path)).value();
  Server through{server.name + " behind a proxy", proxy->url() + server.url.substr(path), nullptr};
  return {std::move(proxy), through};
}

// Whether `id` is on either desk or on the server.
bool anywhere(Desk& a, Desk& b, const webdav::WebdavClient& other, const std::string& id) {
  return a.todos().contains(id) || b.todos().contains(id) || remote_todo_ids(other).contains(id);
}

}  // namespace

// A killed at a random moment within a todo_delete's time, again and again;
// then started again, its store lost, and A and B synced.
void killed_delete(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const int kills = env_count("KAVRO_TRIAL_KILLS", 20);
    Desks desks = desks_on(server, "Killed", 2);
    Desk& a = *desks[0];
    Desk& b = *desks[1];
    for (int i = 0; i < kills + 10; ++i) a.save("t" + std::to_string(i));
    sync_until_quiet(desks);
    // How long a deletion takes here: the kills fall within it.
    const std::string probe = a.save("probe");
    const auto began = std::chrono::steady_clock::now();
    a.call("todo_delete", {{"id", probe}});
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    std::mt19937 random(81);
    std::uniform_int_distribution<int64_t> moment(0, span.count());
    for (int k = 0; k < kills; ++k) {
      const auto listed = a.todos();
      if (listed.empty()) break;
      auto it = listed.begin();
      std::advance(it, static_cast<long>(random() % listed.size()));
      a.client->send_line(
          Json{{"id", 100000 + k}, {"cmd", "todo_delete"}, {"args", {{"id", it->first}}},
               {"window", "main"}}
              .dump());
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      a.child->signal(SIGKILL);
      a.child->wait_exit(std::chrono::seconds(30));
      a.start();
    }
    const auto listed = a.todos();
    std::set<std::string> still_listed_with_act;
    for (const std::string& id : act_ids(a)) {
      if (listed.contains(id)) still_listed_with_act.insert(id);
    }
    // The store lost: its file gone while A is stopped.
    a.child->signal(SIGTERM);
    a.child->wait_exit(std::chrono::seconds(60));
    fs::remove(a.store());
    a.start();
    sync_until_quiet(desks);
    const webdav::WebdavClient other = other_client(server, "Killed");
    const auto on_a = a.todos(), on_b = b.todos();
    const std::set<std::string> on_server = remote_todo_ids(other);
    int deleted_anyway = 0;
    for (const auto& [id, _] : listed) {
      deleted_anyway += on_a.contains(id) && on_b.contains(id) && on_server.contains(id) ? 0 : 1;
    }
    report(state,
           "KilledDelete " + server.name + ": " + std::to_string(kills) + " kills, " +
               std::to_string(still_listed_with_act.size()) +
               " acts for to-dos still listed after a restart; after the store loss " +
               std::to_string(deleted_anyway) + " of " + std::to_string(listed.size()) +
               " listed to-dos deleted somewhere (a kill-time span of " +
               std::to_string(span.count()) + " us)",
           {{"acts_for_listed", static_cast<double>(still_listed_with_act.size())},
            {"listed_deleted", deleted_anyway}});
  });
}

// A deletes t0; its record of deletions is then damaged; A syncs.
void unread_acts(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const char* damages[] = {"random bytes", "emptied", "a folder"};
    int runs = 0, back = 0, said = 0;
    std::string answers;
    std::mt19937 random(5);
    for (int repeat = 0; repeat < 3; ++repeat) {
      for (const char* damage : damages) {
        const std::string folder = "Acts" + std::to_string(runs++);
        Desks desks = desks_on(server, folder, 2);
        Desk& a = *desks[0];
        const std::string t0 = a.save("t0");
        a.save("t1");
        sync_until_quiet(desks);
        a.call("todo_delete", {{"id", t0}});
        const fs::path acts = a.acts();
        fs::remove_all(acts);
        if (std::string(damage) == "a folder") {
          fs::create_directories(acts);
        } else {
          std::string bytes;
          if (std::string(damage) == "random bytes") {
            for (int i = 0; i < 64; ++i) bytes += static_cast<char>(random() & 0xff);
          }
          std::ofstream(acts, std::ios::binary) << bytes;
        }
        const Json answer = a.sync();
        const bool returned = a.todos().contains(t0);
        back += returned ? 1 : 0;
        const bool noticed = answer.contains("ok") && answer["ok"].contains("notices");
        said += returned && noticed ? 1 : 0;
        if (repeat == 0) answers += std::string("; ") + damage + ": " + answer.dump();
      }
    }
    report(state,
           "UnreadActs " + server.name + ": t0 back in " + std::to_string(back) + " of " +
               std::to_string(runs) + " runs, " + std::to_string(said) +
               " of them with a notice" + answers,
           {{"brought_back", back}, {"with_notice", said}});
  });
}

// A and B hold t0-t3, synced, with settings. A saves X (or edits t1) and
// syncs; that sync writes todos.json and then stops: the PUT of the
// manifest is answered 500, settings.json is read torn until the sync gave
// up, or A is killed once the server has taken todos.json. A deletes X (or
// t1); the server is honest from now on; A, B, A, B sync. Counted: runs
// where the deleted to-do came back.
void stopped_sync(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    enum class Stop { kManifest500, kSettingsTorn, kKilled };
    const struct {
      const char* name;
      bool new_todo;
      Stop stop;
    } cases[] = {{"new X, manifest 500", true, Stop::kManifest500},
                 {"new X, settings torn", true, Stop::kSettingsTorn},
                 {"new X, killed after todos.json", true, Stop::kKilled},
                 {"edited t1, manifest 500", false, Stop::kManifest500},
                 {"edited t1, killed after todos.json", false, Stop::kKilled}};
    const Json bundle = {{"theme", "dark"}};
    const int repeats = 3;
    int runs = 0, came_back = 0;
    std::string outcomes;
    for (const auto& c : cases) {
      int back_here = 0;
      for (int r = 0; r < repeats; ++r) {
        const std::string folder = "Stopped" + std::to_string(runs++);
        auto [proxy, through] = behind_proxy(server);
        Desk a, b;
        a.configure(through, folder);
        b.configure(server, folder);
        std::map<std::string, std::string> ids;
        for (const char* t : {"t0", "t1", "t2", "t3"}) ids[t] = a.save(t);
        for (int round = 0; round < 2; ++round) {
          a.sync(bundle);
          b.sync(bundle);
        }
        const std::string id = c.new_todo ? a.save("X") : a.save("t1 edited", ids["t1"]);
        switch (c.stop) {
          case Stop::kManifest500:
            proxy->answer_with("PUT", "/manifest.json", 500);
            break;
          case Stop::kSettingsTorn:
            proxy->cut_reads("/settings.json", 1000);
            break;
          case Stop::kKilled:
            proxy->drop("PUT", "/todos.json", true, [&a] { a.child->signal(SIGKILL); });
            break;
        }
        const Json stopped = a.sync(bundle);
        proxy->cut_reads("/settings.json", 0);
        if (c.stop == Stop::kKilled) {
          a.child->wait_exit(std::chrono::seconds(30));
          a.start();
        }
        if (r == 0) outcomes += std::string("; ") + c.name + ": " + stopped.dump().substr(0, 120);
        a.call("todo_delete", {{"id", id}});
        for (Desk* desk : {&a, &b, &a, &b}) desk->sync(bundle);
        back_here += anywhere(a, b, other_client(server, folder), id) ? 1 : 0;
      }
      came_back += back_here;
    }
    report(state,
           "StoppedSync " + server.name + ": the deleted to-do came back in " +
               std::to_string(came_back) + " of " + std::to_string(runs) + " runs" + outcomes,
           {{"came_back", came_back}, {"runs", runs}});
  });
}

// A killed at a random moment of its syncs, again and again: each time A
// has saved a to-do and deleted the one it saved the time before, and B
// has deleted one of its own and synced. Counted: A's and B's deletions
// that came back (on A, B or the server) once all is synced.
void killed_syncs(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const int kills = env_count("KAVRO_TRIAL_KILLS", 20);
    Desks desks = desks_on(server, "KilledSyncs", 2);
    Desk& a = *desks[0];
    Desk& b = *desks[1];
    std::vector<std::string> of_b;
    for (int i = 0; i < kills + 5; ++i) of_b.push_back(b.save("b" + std::to_string(i)));
    std::string last = a.save("a-first");
    sync_until_quiet(desks);
    // How long a sync of a new to-do and a deletion takes here: the kills
    // fall within it.
    std::set<std::string> deleted_by_a, deleted_by_b;
    const std::string probe = a.save("probe");
    a.call("todo_delete", {{"id", last}});
    deleted_by_a.insert(last);
    last = probe;
    const auto began = std::chrono::steady_clock::now();
    a.sync();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    std::mt19937 random(85);
    std::uniform_int_distribution<int64_t> moment(0, span.count());
    for (int k = 0; k < kills; ++k) {
      const std::string saved = a.save("a" + std::to_string(k));
      if (a.call("todo_delete", {{"id", last}}).contains("ok")) deleted_by_a.insert(last);
      last = saved;
      a.client->send_line(Json{{"id", 200000 + k},
                               {"cmd", "webdav_sync_now"},
                               {"args", {{"settingsBundle", nullptr}}},
                               {"window", "main"}}
                              .dump());
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      a.kill_and_start();
      if (b.call("todo_delete", {{"id", of_b[k]}}).contains("ok")) deleted_by_b.insert(of_b[k]);
      b.sync();
    }
    sync_until_quiet(desks);
    const webdav::WebdavClient other = other_client(server, "KilledSyncs");
    int back_a = 0, back_b = 0;
    for (const std::string& id : deleted_by_a) back_a += anywhere(a, b, other, id) ? 1 : 0;
    for (const std::string& id : deleted_by_b) back_b += anywhere(a, b, other, id) ? 1 : 0;
    report(state,
           "KilledSyncs " + server.name + ": " + std::to_string(kills) + " kills; " +
               std::to_string(back_a) + " of " + std::to_string(deleted_by_a.size()) +
               " of A's deletions and " + std::to_string(back_b) + " of " +
               std::to_string(deleted_by_b.size()) + " of B's came back (a sync span of " +
               std::to_string(span.count()) + " us)",
           {{"came_back_a", back_a}, {"came_back_b", back_b}});
  });
}

// C deletes t0 and syncs (recorded). A deletes t1 and syncs while its reads
// of deletions.json are torn, so A sets the valid file aside; A stops before
// the successor is written: killed once the set-aside is answered, killed
// before the successor's upload, or that upload answered 500. A (started
// again) syncs with honest reads; B (which still had t0), A, B, C sync.
// Counted: runs where t0 or t1 came back.
void set_aside_stop(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    enum class Stop { kKilledAfterSetAside, kKilledBeforeUpload, kUpload500 };
    const std::pair<Stop, const char*> cases[] = {
        {Stop::kKilledAfterSetAside, "killed once set aside"},
        {Stop::kKilledBeforeUpload, "killed before the upload"},
        {Stop::kUpload500, "the upload answered 500"}};
    int runs = 0, t0_back = 0, t1_back = 0;
    std::string outcomes;
    for (const auto& [stop, name] : cases) {
      for (int r = 0; r < 2; ++r) {
        const std::string folder = "SetAsideStop" + std::to_string(runs++);
        auto [proxy, through] = behind_proxy(server);
        Desk a, b, c;
        a.configure(through, folder);
        b.configure(server, folder);
        c.configure(server, folder);
        const std::string t0 = a.save("t0"), t1 = a.save("t1");
        a.save("t2");
        for (int round = 0; round < 2; ++round) {
          for (Desk* desk : {&a, &b, &c}) desk->sync();
        }
        c.call("todo_delete", {{"id", t0}});
        c.sync();
        a.call("todo_delete", {{"id", t1}});
        proxy->cut_reads("/deletions.json", 1000);
        auto kill_a = [&a] { a.child->signal(SIGKILL); };
        switch (stop) {
          case Stop::kKilledAfterSetAside:
            proxy->drop("MOVE", "/deletions.json", true, kill_a);
            proxy->drop("COPY", "/deletions.json", true, kill_a);
            break;
          case Stop::kKilledBeforeUpload:
            proxy->drop("PUT", "/deletions.json", false, kill_a);
            break;
          case Stop::kUpload500:
            proxy->answer_with("PUT", "/deletions.json", 500);
            break;
        }
        const Json stopped = a.sync();
        proxy->cut_reads("/deletions.json", 0);
        if (stop != Stop::kUpload500) {
          a.child->wait_exit(std::chrono::seconds(30));
          a.start();
        }
        if (r == 0) outcomes += std::string("; ") + name + ": " + stopped.dump().substr(0, 160);
        for (Desk* desk : {&a, &b, &a, &b, &c}) desk->sync();
        const webdav::WebdavClient other = other_client(server, folder);
        t0_back += anywhere(a, b, other, t0) || c.todos().contains(t0) ? 1 : 0;
        t1_back += anywhere(a, b, other, t1) || c.todos().contains(t1) ? 1 : 0;
      }
    }
    report(state,
           "SetAsideStop " + server.name + ": t0 (C's recorded deletion) came back in " +
               std::to_string(t0_back) + " of " + std::to_string(runs) + " runs, t1 (A's) in " +
               std::to_string(t1_back) + outcomes,
           {{"t0_back", t0_back}, {"t1_back", t1_back}});
  });
}

// As unread_acts, the record damaged before A deletes t0 (a folder, a link
// to a file elsewhere); A syncs, then B.
void unread_acts_before(benchmark::State& state, const std::string& server_name) {
  on_server(state, server_name, [&](const Server& server) {
    const char* damages[] = {"a folder", "a link elsewhere"};
    int runs = 0, back = 0, said = 0;
    std::string answers;
    for (int repeat = 0; repeat < 2; ++repeat) {
      for (const char* damage : damages) {
        const std::string folder = "ActsBefore" + std::to_string(runs++);
        Desks desks = desks_on(server, folder, 2);
        Desk& a = *desks[0];
        const std::string t0 = a.save("t0");
        a.save("t1");
        sync_until_quiet(desks);
        const fs::path acts = a.acts();
        fs::remove_all(acts);
        if (std::string(damage) == "a folder") {
          fs::create_directories(acts);
        } else {
          std::ofstream(a.dir / "elsewhere.txt") << "the user's own words";
          fs::create_symlink(a.dir / "elsewhere.txt", acts);
        }
        a.call("todo_delete", {{"id", t0}});
        const Json answer = a.sync();
        desks[1]->sync();
        const bool returned = a.todos().contains(t0) || desks[1]->todos().contains(t0);
        back += returned ? 1 : 0;
        said += says(answer, "brought back") ? 1 : 0;
        if (repeat == 0) answers += std::string("; ") + damage + ": " + answer.dump();
      }
    }
    report(state,
           "UnreadActsBefore " + server.name + ": t0 back in " + std::to_string(back) + " of " +
               std::to_string(runs) + " runs; " + std::to_string(said) +
               " answers said to-dos were brought back" + answers,
           {{"brought_back", back}, {"said_brought_back", said}});
  });
}

}  // namespace kavro::fault_trials
