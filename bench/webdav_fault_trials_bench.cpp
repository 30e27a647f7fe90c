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
//   LockedFile    todos.json locked by another client while a desk syncs
//                 (also through a link that holds each answer a second):
//                 how long the sync took, whether it named the lock.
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
//   SetAsideStop  a desk reads deletions.json torn, sets it aside and stops
//                 before the successor is written (killed once it is set
//                 aside, killed before the upload, the upload refused):
//                 another desk's recorded deletion, and its own, that came
//                 back.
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
#include <benchmark/benchmark.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "base/child_process.h"
#include "shell/desktop_app_test_fixture.h"
#include "testing/apache_dav.h"
#include "testing/http_server.h"
#include "testing/loopback_dav_server.h"
#include "testing/loopback_ports.h"
#include "testing/nginx_dav.h"
#include "testing/stale_answer_proxy.h"
#include "webdav/client.h"
#include "webdav/dav_lock_test_support.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using shell::test::Child;
using shell::test::ControlClient;
using Dav = testing::LoopbackDavServer;

int env_count(const char* name, int otherwise) {
  const char* set = std::getenv(name);
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : otherwise;
}

fs::path desk_program() {
  const char* set = std::getenv("KAVRO_DESK_BINARY");
  return set != nullptr && *set != '\0' ? fs::path(set) : shell::test::desk_binary();
}

// ---- Servers -------------------------------------------------------------

// A WebDAV server of the trials: its name and the URL a desk is given.
struct Server {
  std::string name;
  std::string url;
  std::shared_ptr<void> owner;  // keeps the server running
};

// nginx with its DAV extension's locks (LOCK and UNLOCK, a lock zone), as a
// share set up for clients that lock, on the loopback ports of Dav. With
// `refuse_move` 403 it refuses every MOVE and COPY so; with 405 it offers
// neither (a damaged file can be set aside by neither).
class LockingNginx : public Dav {
 public:
  static Result<std::unique_ptr<LockingNginx>> start(int refuse_move = 0) {
    std::unique_ptr<LockingNginx> server(new LockingNginx());
    KAVRO_RETURN_IF_ERROR(server->prepare());
    const std::string r = server->root().string();
    fs::create_directories(server->root() / "www" / "dav");
    fs::create_directories(server->root() / "temp");
    std::string conf = std::string("load_module ") + testing::kNginxDavExtModule + ";\n";
    conf += "daemon off;\nmaster_process off;\npid " + r + "/nginx.pid;\n";
    conf += "error_log " + r + "/error.log;\nevents { worker_connections 256; }\nhttp {\n";
    conf += "  access_log " + r + "/access.log;\n  dav_ext_lock_zone zone=trials:1m;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + temp + "_temp_path " + r + "/temp/" + temp + ";\n";
    }
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(server->http_port()) + ";\n";
    conf += "    listen 127.0.0.1:" + std::to_string(server->https_port()) + " ssl;\n";
    conf += "    ssl_certificate " + r + "/cert.pem;\n    ssl_certificate_key " + r + "/key.pem;\n";
    conf += "    root " + r + "/www;\n    location /dav/ {\n";
    conf += refuse_move == 405 ? "      dav_methods PUT DELETE MKCOL;\n"
                               : "      dav_methods PUT DELETE MKCOL COPY MOVE;\n";
    if (refuse_move == 403) {
      conf += "      if ($request_method ~ ^(MOVE|COPY)$) { return 403; }\n";
    }
    conf += "      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\n";
    conf += "      dav_ext_lock zone=trials;\n";
    conf += "      auth_basic \"kavro\";\n      auth_basic_user_file " + r + "/basic.passwd;\n";
    conf += "    }\n  }\n}\n";
    std::ofstream(server->root() / "nginx.conf") << conf;
    ProcessOptions run;
    run.argv = {testing::nginx_program(), "-p", r, "-c", r + "/nginx.conf", "-e", r + "/error.log"};
    KAVRO_RETURN_IF_ERROR(server->drop_root(run));
    KAVRO_RETURN_IF_ERROR(server->launch(std::move(run), "nginx", server->root() / "error.log"));
    return server;
  }

 private:
  LockingNginx() : Dav(SIGQUIT) {}
};

// A server program the trials start themselves on one loopback port
// (rclone, node), serving a temporary folder.
struct SpawnedServer {
  testing::TempDir dir;
  uint16_t port = testing::free_loopback_port();
  std::optional<ChildProcess> child;
};

Result<Server> spawn_server(const std::string& name, std::vector<std::string> argv,
                            std::map<std::string, std::string> env = {}) {
  auto server = std::make_shared<SpawnedServer>();
  fs::create_directories(server->dir / "share");
  const std::string port = std::to_string(server->port);
  const std::pair<std::string, std::string> fills[] = {
      {"{port}", port},
      {"{folder}", (server->dir / "share").string()},
      {"{cache}", (server->dir / "cache").string()}};
  for (std::string& arg : argv) {
    for (const auto& [hole, fill] : fills) {
      if (size_t at = arg.find(hole); at != std::string::npos) arg.replace(at, hole.size(), fill);
    }
  }
  ProcessOptions run;
  run.argv = std::move(argv);
  run.set_env = std::move(env);
  run.stdout_mode = Stdio::kNull;
  run.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(run));
  server->child.emplace(std::move(child));
  KAVRO_RETURN_IF_ERROR(
      testing::wait_until_listening(*server->child, {server->port}, name, server->dir / "none"));
  return Server{name, "http://127.0.0.1:" + port, server};
}

Result<Server> rclone(const std::string& cache_mode) {
  std::vector<std::string> argv = {"rclone", "serve", "webdav", "--addr", "127.0.0.1:{port}",
                                   "--user", Dav::kUser, "--pass", Dav::kPassword,
                                   "--config", "/dev/null"};
  if (!cache_mode.empty()) {
    for (const char* arg : {"--vfs-cache-mode", cache_mode.c_str(), "--cache-dir", "{cache}"})
      argv.emplace_back(arg);
  }
  argv.emplace_back("{folder}");
  return spawn_server(cache_mode.empty() ? "rclone" : "rclone-vfs-" + cache_mode, argv);
}

Result<Server> node_webdav_server() {
  const fs::path modules = fs::path(KAVRO_BINARY_DIR) / "bench-tools" / "node_modules";
  if (!fs::exists(modules / "webdav-server")) {
    return Status(StatusCode::kNotFound, "no webdav-server: run bench/webdav_trial_tools.sh");
  }
  return spawn_server("webdav-server",
                      {"node", KAVRO_SOURCE_DIR "/bench/webdav_node_server.js", "{port}",
                       "{folder}", Dav::kUser, Dav::kPassword},
                      {{"NODE_PATH", modules.string()}});
}

Result<Server> apache() {
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<testing::ApacheDav> server, testing::ApacheDav::start());
  const std::string url = server->http_url() + "/basic";
  return Server{"Apache", url, std::shared_ptr<testing::ApacheDav>(std::move(server))};
}

Result<Server> nginx(int refuse_move = 0) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<LockingNginx> server, LockingNginx::start(refuse_move));
  const std::string url = server->http_url() + "/dav";
  const std::string name = refuse_move == 0 ? "nginx" : "nginx-move-" + std::to_string(refuse_move);
  return Server{name, url, std::shared_ptr<LockingNginx>(std::move(server))};
}

Result<Server> server_named(const std::string& name) {
  if (name == "Apache") return apache();
  if (name == "nginx") return nginx();
  if (name == "nginx-move-403") return nginx(403);
  if (name == "nginx-move-405") return nginx(405);
  if (name == "rclone") return rclone("");
  if (name == "rclone-vfs-writes") return rclone("writes");
  if (name == "rclone-vfs-full") return rclone("full");
  if (name == "webdav-server") return node_webdav_server();
  return Status(StatusCode::kInvalidArgument, "no server " + name);
}

// Another client of `folder` on the server: what a mount or an editor does.
webdav::WebdavClient other_client(const Server& server, const std::string& folder) {
  webdav::WebdavConfig config;
  config.enabled = true;
  config.url = server.url;
  config.username = Dav::kUser;
  config.remote_path = folder;
  return webdav::WebdavClient::create(config, Dav::kPassword, webdav::default_client_options())
      .value();
}

Json remote_json(const webdav::WebdavClient& client, const std::string& name) {
  Result<std::optional<std::string>> text = client.get_text({name});
  if (!text.ok() || !*text) return Json();
  return Json::parse(**text, nullptr, false);
}

std::set<std::string> remote_todo_ids(const webdav::WebdavClient& client) {
  std::set<std::string> ids;
  const Json todos = remote_json(client, "todos.json");
  if (todos.is_array()) {
    for (const Json& todo : todos) ids.insert(todo.value("id", ""));
  }
  return ids;
}

// The names in the folder that start with `prefix` (a PROPFIND of depth 1).
std::vector<std::string> remote_names(const webdav::WebdavClient& client,
                                      const std::string& prefix) {
  std::vector<std::string> names;
  Result<webdav::WebdavResponse> listed =
      client.send("PROPFIND", client.folder_url_for({}).value(), std::nullopt, {{"Depth", "1"}});
  if (!listed.ok()) return names;
  const std::regex href("<[A-Za-z0-9]*:?href>([^<]*)</[A-Za-z0-9]*:?href>");
  for (auto it = std::sregex_iterator(listed->body.begin(), listed->body.end(), href);
       it != std::sregex_iterator(); ++it) {
    std::string path = (*it)[1];
    if (path.ends_with('/')) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// ---- Desks ---------------------------------------------------------------

// One kavro-desk with its own folders, which can be killed and started again.
struct Desk {
  Desk() { start(); }
  void start() {
    client = std::make_unique<ControlClient>();
    child = std::make_unique<Child>(
        desk_program(),
        std::vector<std::string>{"--headless", "--control-socket", (dir / "control.sock").string()},
        shell::test::private_env(dir), dir / "desk");
    if (!child->started() || !client->connect(dir / "control.sock")) {
      std::fprintf(stderr, "trials: kavro-desk did not start: %s\n", child->err_text().c_str());
      std::exit(1);
    }
    client->set_receive_timeout(std::chrono::seconds(120));
  }
  fs::path data() const { return shell::test::app_data_of(dir); }
  fs::path store() const { return data() / "local-todos" / "index.json"; }
  fs::path acts() const { return data() / "local-todos" / ".index.json.deleted"; }

  Json call(const std::string& cmd, Json args = Json::object()) {
    return client->command(cmd, std::move(args));
  }
  Json sync(const Json& bundle = nullptr) {
    return call("webdav_sync_now", {{"settingsBundle", bundle}});
  }
  // Kills the desk (it may be waiting for a server's answer) and starts it
  // again once it is gone.
  void kill_and_start() {
    child->signal(SIGKILL);
    child->wait_exit(std::chrono::seconds(30));
    start();
  }
  std::string save(const std::string& title, const std::string& id = "") {
    Json todo = {{"title", title}};
    if (!id.empty()) todo["id"] = id;
    return call("todo_save", {{"todo", todo}})["ok"].value("id", "");
  }
  std::map<std::string, std::string> todos() {
    std::map<std::string, std::string> out;
    const Json listed = call("todo_list");
    if (listed.contains("ok")) {
      for (const Json& todo : listed["ok"]) out[todo.value("id", "")] = todo.value("title", "");
    }
    return out;
  }
  void configure(const Server& server, const std::string& folder) {
    call("webdav_config_save", {{"config",
                                 {{"enabled", true},
                                  {"url", server.url},
                                  {"username", Dav::kUser},
                                  {"remotePath", folder}}}});
    call("webdav_set_password", {{"password", Dav::kPassword}});
  }

  testing::TempDir dir;
  std::unique_ptr<Child> child;
  std::unique_ptr<ControlClient> client;
};

using Desks = std::vector<std::unique_ptr<Desk>>;

Desks desks_on(const Server& server, const std::string& folder, int n) {
  Desks desks;
  for (int d = 0; d < n; ++d) {
    desks.push_back(std::make_unique<Desk>());
    desks.back()->configure(server, folder);
  }
  return desks;
}

// Every desk in turn until a round moves nothing (at most six rounds); the
// syncs that failed in the last round.
int sync_until_quiet(const Desks& desks) {
  int failed = 0;
  for (int round = 0; round < 6; ++round) {
    uint64_t moved = 0;
    failed = 0;
    for (const auto& desk : desks) {
      const Json answer = desk->sync();
      if (!answer.contains("ok")) {
        ++moved;
        ++failed;
        continue;
      }
      for (const char* counter : {"pushed", "pulled", "deletions", "conflicts"})
        moved += answer["ok"].value(counter, 0u);
    }
    if (moved == 0) break;
  }
  return failed;
}

bool says(const Json& answer, const std::string& text) {
  return answer.dump().find(text) != std::string::npos;
}

void report(benchmark::State& state, const std::string& line,
            const std::map<std::string, double>& counters) {
  std::fprintf(stderr, "trials: %s\n", line.c_str());
  for (const auto& [name, value] : counters) state.counters[name] = value;
}

// Runs `trial` once on the server, or ends the benchmark with the reason the
// server did not start.
template <typename Trial>
void on_server(benchmark::State& state, const std::string& name, Trial trial) {
  for (auto _ : state) {
    Result<Server> server = server_named(name);
    if (!server.ok()) {
      state.SkipWithError((name + ": " + server.error()).c_str());
      return;
    }
    trial(*server);
  }
}

// ---- Trials --------------------------------------------------------------

void at_once(benchmark::State& state, const std::string& server_name, int n_desks) {
  on_server(state, server_name, [&](const Server& server) {
    const std::string folder = "AtOnce" + std::to_string(n_desks);
    Desks desks = desks_on(server, folder, n_desks);
    const int rounds = env_count("KAVRO_TRIAL_ROUNDS", 4);
    std::barrier all(n_desks);
    struct Run {
      std::vector<std::string> mine;
      std::set<std::string> deleted;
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
            const std::string& gone = run.mine[i - 2];
            if (desk.call("todo_delete", {{"id", gone}}).contains("ok")) run.deleted.insert(gone);
          }
          all.arrive_and_wait();
          const Json answer = desk.sync();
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
    const int failing_at_end = sync_until_quiet(desks);

    const webdav::WebdavClient other = other_client(server, folder);
    int copies = 0, copies_parse = 0;
    for (const std::string& name : remote_names(other, "deletions.json.corrupt-")) {
      ++copies;
      copies_parse += remote_json(other, name).is_object() ? 1 : 0;
    }
    const Json record = remote_json(other, "deletions.json");
    Json kept = Json::object();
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
        came_back += on_first.contains(id) ? 1 : 0;
      }
    }
    for (const std::string& error : errors) {
      std::fprintf(stderr, "trials: AtOnce %s: a sync failed: %s\n", server.name.c_str(),
                   error.c_str());
    }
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
    std::vector<std::map<std::string, std::string>> edited(kDesks);  // id -> last title
    std::vector<std::thread> threads;
    for (int d = 0; d < kDesks; ++d) {
      threads.emplace_back([&, d] {
        Desk& desk = *desks[d];
        std::string previous;
        for (int i = 0; i < kRounds; ++i) {
          const std::string title = "d" + std::to_string(d) + "-" + std::to_string(i);
          const std::string id = desk.save(title);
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
      const std::string folder = "Locked" + std::to_string(r);
      Desks desks = desks_on(server, folder, 2);
      Desk& a = *desks[0];
      Desk& b = *desks[1];
      const std::string x = a.save("X");
      a.save("Y");
      sync_until_quiet(desks);
      const webdav::WebdavClient other = other_client(server, folder);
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

// Another client holds a lock on todos.json while a desk with a new to-do
// syncs; with `late`, the desk talks to the server through a link that
// holds every answer back that long (slow passes, as on a busy machine).
// Counted: how long the sync took, and whether its failure named the lock.
void locked_file(benchmark::State& state, const std::string& server_name,
                 std::chrono::milliseconds late = std::chrono::milliseconds(0)) {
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

// The acts file's ids (none when it does not read).
std::set<std::string> act_ids(const Desk& desk) {
  std::set<std::string> ids;
  const Json acts = Json::parse(testing::read_file(desk.acts()), nullptr, false);
  if (acts.is_object() && acts.contains("deleted") && acts["deleted"].is_object()) {
    for (const auto& [id, _] : acts["deleted"].items()) ids.insert(id);
  }
  return ids;
}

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

// ---- Registration ------------------------------------------------------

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
  for (const char* server : {"Apache", "nginx"}) {
    add(std::string("BM_LockedFile/") + server,
        [server](benchmark::State& state) { locked_file(state, server); });
    add(std::string("BM_LockedFile/") + server + "/late", [server](benchmark::State& state) {
      locked_file(state, server, std::chrono::milliseconds(1000));
    });
  }
  add("BM_EmptyFile/nginx", [](benchmark::State& state) { empty_file(state, "nginx"); });
  add("BM_KilledDelete/Apache", [](benchmark::State& state) { killed_delete(state, "Apache"); });
  add("BM_UnreadActs/Apache", [](benchmark::State& state) { unread_acts(state, "Apache"); });
  add("BM_StoppedSync/Apache", [](benchmark::State& state) { stopped_sync(state, "Apache"); });
  add("BM_KilledSyncs/Apache", [](benchmark::State& state) { killed_syncs(state, "Apache"); });
  add("BM_SetAsideStop/Apache", [](benchmark::State& state) { set_aside_stop(state, "Apache"); });
  add("BM_UnreadActsBefore/Apache",
      [](benchmark::State& state) { unread_acts_before(state, "Apache"); });
  add("BM_Silent/reads", [](benchmark::State& state) { silent(state, false); });
  add("BM_Silent/all", [](benchmark::State& state) { silent(state, true); });
  add("BM_WrongPassword/Apache", [](benchmark::State& state) { wrong_password(state); });
}

const bool registered = (register_trials(), true);

}  // namespace
}  // namespace kavro
