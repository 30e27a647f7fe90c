// bench/webdav_fault_trials_support.h
// What the WebDAV fault trials share (the list of trials is in
// bench/webdav_fault_trials_bench.cpp): the servers they start, another
// client of a desk's folder, and real kavro-desk programs, each with its own
// folders, driven over their control sockets. A trial owns the servers and
// desks it makes; a desk is driven by one thread at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "shell/desktop_app_test_fixture.h"
#include "testing/loopback_dav_server.h"
#include "testing/temp_dir.h"
#include "webdav/client.h"

namespace kavro::fault_trials {

namespace fs = std::filesystem;
using shell::test::Child;
using shell::test::ControlClient;
using Dav = testing::LoopbackDavServer;

// The count set in the environment variable `name`, else `otherwise`.
int env_count(const char* name, int otherwise);
// The kavro-desk to try: KAVRO_DESK_BINARY, else this build's.
fs::path desk_program();

// A WebDAV server of the trials: its name and the URL a desk is given.
struct Server {
  std::string name;
  std::string url;
  std::shared_ptr<void> owner;  // keeps the server running
};

// The server of that name, started: "Apache", "nginx", "nginx-move-403",
// "nginx-move-405", "nginx-without-copy", "rclone", "rclone-vfs-writes", "rclone-vfs-full",
// "webdav-server".
Result<Server> server_named(const std::string& name);

// Another client of `folder` on the server: what a mount or an editor does.
webdav::WebdavClient other_client(const Server& server, const std::string& folder);
// The remote file `name` as JSON; null when it is not there or not JSON.
Json remote_json(const webdav::WebdavClient& client, const std::string& name);
// The ids in the remote todos.json.
std::set<std::string> remote_todo_ids(const webdav::WebdavClient& client);
// The names in the folder that start with `prefix` (a PROPFIND of depth 1).
std::vector<std::string> remote_names(const webdav::WebdavClient& client,
                                      const std::string& prefix);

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

// `n` desks, each set up for `folder` on the server.
Desks desks_on(const Server& server, const std::string& folder, int n);
// Every desk in turn until a round moves nothing (at most six rounds); the
// syncs that failed in the last round.
int sync_until_quiet(const Desks& desks);
// Two desks on `folder` holding the to-dos X and Y, saved on A and synced
// until quiet, and another client of the folder.
struct HoldingXAndY {
  Desks desks;
  std::string x;
  webdav::WebdavClient other;
  Desk& a() { return *desks[0]; }
  Desk& b() { return *desks[1]; }
};
HoldingXAndY holding_x_and_y(const Server& server, const std::string& folder);
// Whether `answer` holds `text` anywhere.
bool says(const Json& answer, const std::string& text);
// Prints the trial's line ("trials: ...") and sets its counters.
void report(benchmark::State& state, const std::string& line,
            const std::map<std::string, double>& counters);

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

// The trials, by theme.
// Desks racing each other (bench/webdav_fault_trials_races.cpp).
void at_once(benchmark::State& state, const std::string& server_name, int n_desks);
void busy_folder(benchmark::State& state, const std::string& server_name);
// Kills, stops partway and damaged records (bench/webdav_fault_trials_kills.cpp).
void killed_delete(benchmark::State& state, const std::string& server_name);
void unread_acts(benchmark::State& state, const std::string& server_name);
void stopped_sync(benchmark::State& state, const std::string& server_name);
void killed_syncs(benchmark::State& state, const std::string& server_name);
void set_aside_stop(benchmark::State& state, const std::string& server_name);
void unread_acts_before(benchmark::State& state, const std::string& server_name);
// What a server answers: locks, late answers, many to-dos, empty files,
// silence, a refused password (bench/webdav_fault_trials_answers.cpp).
void locked_record(benchmark::State& state, const std::string& server_name);
void damaged_record(benchmark::State& state, const std::string& server_name);
void locked_file(benchmark::State& state, const std::string& server_name,
                 std::chrono::milliseconds late = std::chrono::milliseconds(0));
void slow_server(benchmark::State& state, const std::string& server_name,
                 std::chrono::milliseconds late);
void first_sync_of_many(benchmark::State& state, const std::string& server_name);
void empty_file(benchmark::State& state, const std::string& server_name);
void silent(benchmark::State& state, bool all);
void wrong_password(benchmark::State& state);

}  // namespace kavro::fault_trials
