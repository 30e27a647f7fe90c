// bench/webdav_fault_trials_support.cpp
// The servers, other clients and kavro-desk programs the WebDAV fault trials
// share (declared, with their threading and ownership, in
// bench/webdav_fault_trials_support.h).
#include "bench/webdav_fault_trials_support.h"

#include <fstream>
#include <optional>
#include <regex>

#include "base/child_process.h"
#include "testing/apache_dav.h"
#include "testing/loopback_ports.h"
#include "testing/nginx_dav.h"

namespace kavro::fault_trials {
namespace {

// nginx with its DAV extension's locks (LOCK and UNLOCK, a lock zone), as a
// share set up for clients that lock, on the loopback ports of Dav. With
// `refuse_move` 403 it refuses every MOVE and COPY so; with 405 it offers
// neither (a damaged file can be set aside by neither); without `copy` it
// offers MOVE but no COPY.
class LockingNginx : public Dav {
 public:
  // prepare() runs before anything reads root() or the ports, and any error from it ends start
  // early. The rest writes nginx.conf under root() and launches nginx with it.
  static Result<std::unique_ptr<LockingNginx>> start(int refuse_move = 0, bool copy = true) {
    std::unique_ptr<LockingNginx> server(new LockingNginx());
    KAVRO_RETURN_IF_ERROR(server->prepare());
    const std::string r = server->root().string();
    fs::create_directories(server->root() / "www" / "dav");
    fs::create_directories(server->root() / "temp");
    // load_module has to come first in the config because the dav_ext directives further down
    // (dav_ext_lock_zone, dav_ext_methods, dav_ext_lock) only exist once the module is loaded.
    std::string conf = std::string("load_module ") + testing::kNginxDavExtModule + ";\n";
    // With daemon and master_process off, nginx stays one foreground process, so the child that is
    // launched is the server itself.
    conf += "daemon off;\nmaster_process off;\npid " + r + "/nginx.pid;\n";
    conf += "error_log " + r + "/error.log;\nevents { worker_connections 256; }\nhttp {\n";
    conf += "  access_log " + r + "/access.log;\n  dav_ext_lock_zone zone=trials:1m;\n";
    // Every temp path points inside root()/temp, so nginx writes its request bodies and buffers
    // only under the server's own folder.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + temp + "_temp_path " + r + "/temp/" + temp + ";\n";
    }
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(server->http_port()) + ";\n";
    conf += "    listen 127.0.0.1:" + std::to_string(server->https_port()) + " ssl;\n";
    conf += "    ssl_certificate " + r + "/cert.pem;\n    ssl_certificate_key " + r + "/key.pem;\n";
    conf += "    root " + r + "/www;\n    location /dav/ {\n";
    // Example: start(405) lists neither COPY nor MOVE. start(0, false) lists MOVE only. start(403)
    // still lists both, and the `if` below then refuses them.
    conf += refuse_move == 405 ? "      dav_methods PUT DELETE MKCOL;\n"
            : copy             ? "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
                               : "      dav_methods PUT DELETE MKCOL MOVE;\n";
    // Example: with refuse_move 403, a MOVE or COPY request matches this regex and gets 403 before
    // the DAV handler runs. The method stays listed in dav_methods.
    if (refuse_move == 403) {
      conf += "      if ($request_method ~ ^(MOVE|COPY)$) { return 403; }\n";
    }
    conf += "      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\n";
    conf += "      dav_ext_lock zone=trials;\n";
    conf += "      auth_basic \"kavro\";\n      auth_basic_user_file " + r + "/basic.passwd;\n";
    conf += "    }\n  }\n}\n";
    // The ofstream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is launched to read it.
    std::ofstream(server->root() / "nginx.conf") << conf;
    ProcessOptions run;
    // -p sets the prefix and -c the config. -e sends errors to root()/error.log even before the
    // config has been read.
    run.argv = {testing::nginx_program(), "-p", r, "-c", r + "/nginx.conf", "-e", r + "/error.log"};
    // drop_root receives `run` before launch and may change it, so it has to be called first.
    KAVRO_RETURN_IF_ERROR(server->drop_root(run));
    KAVRO_RETURN_IF_ERROR(server->launch(std::move(run), "nginx", server->root() / "error.log"));
    return server;
  }

 private:
  // SIGQUIT is nginx's graceful-shutdown signal. It is handed to Dav here.
  LockingNginx() : Dav(SIGQUIT) {}
};

// A server program the trials start themselves on one loopback port
// (rclone, node), serving a temporary folder.
struct SpawnedServer {
  testing::TempDir dir;
  // The port is picked when the struct is made, so it is known before the child starts and can be
  // filled into its arguments.
  uint16_t port = testing::free_loopback_port();
  // Empty until spawn succeeds. Destroying the struct also destroys `dir` and this child together.
  std::optional<ChildProcess> child;
};

Result<Server> spawn_server(const std::string& name, std::vector<std::string> argv,
                            std::map<std::string, std::string> env = {}) {
  // The shared_ptr becomes Server::owner, so the folder and the child live as long as any copy of
  // the returned Server.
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
  // If the port is not listening in time, the error returns here. `server` is then dropped along
  // with its child and folder.
  KAVRO_RETURN_IF_ERROR(
      testing::wait_until_listening(*server->child, {server->port}, name, server->dir / "none"));
  // The URL has no path, so a desk's folder sits at the server's top level.
  return Server{name, "http://127.0.0.1:" + port, server};
}

Result<Server> rclone(const std::string& cache_mode) {
  std::vector<std::string> argv = {"rclone", "serve", "webdav", "--addr", "127.0.0.1:{port}",
                                   "--user", Dav::kUser, "--pass", Dav::kPassword,
                                   "--config", "/dev/null"};
  // An empty cache_mode adds no VFS flags. Otherwise the cache goes to {cache} inside the
  // temporary folder.
  if (!cache_mode.empty()) {
    for (const char* arg : {"--vfs-cache-mode", cache_mode.c_str(), "--cache-dir", "{cache}"})
      argv.emplace_back(arg);
  }
  argv.emplace_back("{folder}");
  // Example: "writes" gives the name "rclone-vfs-writes", the same string server_named matches.
  return spawn_server(cache_mode.empty() ? "rclone" : "rclone-vfs-" + cache_mode, argv);
}

Result<Server> node_webdav_server() {
  const fs::path modules = fs::path(KAVRO_BINARY_DIR) / "bench-tools" / "node_modules";
  // The node modules come from the tools script. Without them the trial is reported as not found
  // instead of a failed start.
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
  // The unique_ptr is moved into a shared_ptr, which converts to Server::owner's shared_ptr<void>
  // and keeps the server alive.
  return Server{"Apache", url, std::shared_ptr<testing::ApacheDav>(std::move(server))};
}

Result<Server> nginx(int refuse_move = 0, bool copy = true) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<LockingNginx> server,
                         LockingNginx::start(refuse_move, copy));
  const std::string url = server->http_url() + "/dav";
  // `!copy` is checked first, so nginx(403, false) would also be named "nginx-without-copy".
  // server_named only asks for (0, false).
  const std::string name = !copy             ? "nginx-without-copy"
                           : refuse_move == 0 ? "nginx"
                                              : "nginx-move-" + std::to_string(refuse_move);
  return Server{name, url, std::shared_ptr<LockingNginx>(std::move(server))};
}

}  // namespace

// Example: "8" gives 8. Unset, "abc", "0" and "-3" all give `otherwise`, since atoi returns 0 for
// text and only positive counts are taken.
int env_count(const char* name, int otherwise) {
  const char* set = std::getenv(name);
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : otherwise;
}

fs::path desk_program() {
  const char* set = std::getenv("KAVRO_DESK_BINARY");
  // An empty KAVRO_DESK_BINARY counts as unset.
  return set != nullptr && *set != '\0' ? fs::path(set) : shell::test::desk_binary();
}

// Each name matches the name its maker puts into Server, so a started server's name can be passed
// back here.
Result<Server> server_named(const std::string& name) {
  if (name == "Apache") return apache();
  if (name == "nginx") return nginx();
  if (name == "nginx-move-403") return nginx(403);
  if (name == "nginx-move-405") return nginx(405);
  if (name == "nginx-without-copy") return nginx(0, false);
  if (name == "rclone") return rclone("");
  if (name == "rclone-vfs-writes") return rclone("writes");
  if (name == "rclone-vfs-full") return rclone("full");
  if (name == "webdav-server") return node_webdav_server();
  return Status(StatusCode::kInvalidArgument, "no server " + name);
}

webdav::WebdavClient other_client(const Server& server, const std::string& folder) {
  // The same settings Desk::configure sends to a kavro-desk, so both clients reach the same remote
  // folder.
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
  // A failed GET and a missing file both give an empty Json. Parsing with exceptions off means bad
  // text does not throw.
  if (!text.ok() || !*text) return Json();
  return Json::parse(**text, nullptr, false);
}

std::set<std::string> remote_todo_ids(const webdav::WebdavClient& client) {
  std::set<std::string> ids;
  const Json todos = remote_json(client, "todos.json");
  if (todos.is_array()) {
    // A to-do without an id adds "", and duplicate ids collapse into one entry.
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
  // Matches href elements with or without a namespace prefix, such as <D:href> or <href>. The
  // first group is the path.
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

Desks desks_on(const Server& server, const std::string& folder, int n) {
  Desks desks;
  for (int d = 0; d < n; ++d) {
    desks.push_back(std::make_unique<Desk>());
    desks.back()->configure(server, folder);
  }
  return desks;
}

HoldingXAndY holding_x_and_y(const Server& server, const std::string& folder) {
  Desks desks = desks_on(server, folder, 2);
  // X and Y are both saved on desk A, and only X's id is kept. B gets both only through the syncs
  // below.
  const std::string x = desks[0]->save("X");
  desks[0]->save("Y");
  sync_until_quiet(desks);
  return {std::move(desks), x, other_client(server, folder)};
}

int sync_until_quiet(const Desks& desks) {
  int failed = 0;
  // `failed` is reset every round, so the result counts only the last round. A failed sync also
  // counts as movement, so a round with a failure never ends the loop early.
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
      // A missing counter reads as 0.
      for (const char* counter : {"pushed", "pulled", "deletions", "conflicts"})
        moved += answer["ok"].value(counter, 0u);
    }
    if (moved == 0) break;
  }
  return failed;
}

bool says(const Json& answer, const std::string& text) {
  // Searches the dumped text, so keys as well as values can match.
  return answer.dump().find(text) != std::string::npos;
}

void report(benchmark::State& state, const std::string& line,
            const std::map<std::string, double>& counters) {
  std::fprintf(stderr, "trials: %s\n", line.c_str());
  // A counter with the same name as an existing one overwrites it.
  for (const auto& [name, value] : counters) state.counters[name] = value;
}

}  // namespace kavro::fault_trials
