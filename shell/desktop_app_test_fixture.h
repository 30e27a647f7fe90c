// shell/desktop_app_test_fixture.h
// Test helpers for running the real kavro-desk: a child process with a
// private environment (HOME, XDG folders, runtime folder in a TempDir, no
// session bus), a client of its control socket, and bounded
// polling. Test code only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/os_error.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kavro::shell::test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt removes

inline fs::path desk_binary() { return fs::path(KAVRO_BINARY_DIR) / "shell" / "kavro-desk"; }

// Waits until `done` holds, at most `limit` (a child program's start can be slow).
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return kavro::testing::eventually(done, limit);
}

// Everything a kavro-desk child needs to stay out of the user's folders and
// out of other tests' way.
inline Env private_env(const testing::TempDir& dir) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  // GStreamer's list of its plugins, kept for every test's desk in the build
  // folder: in a fresh cache folder the first media a page plays waits for a
  // scan of every plugin, seconds on a quiet machine and many more on a
  // loaded one. GStreamer writes it whole and renames it into place, and
  // scans again what changed since.
  const fs::path test_cache = fs::path(KAVRO_BINARY_DIR) / "test-cache";
  fs::create_directories(test_cache);
  return Env{{"HOME", (dir / "home").string()},
             {"GST_REGISTRY", (test_cache / "gstreamer-registry.bin").string()},
             {"XDG_RUNTIME_DIR", (dir / "run").string()},
             {"XDG_DATA_HOME", (dir / "home" / "data").string()},
             {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
             {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"APP_SANDBOX_CONTAINER_ID", std::nullopt},
             {"SNAP", std::nullopt},
             // Secrets in the private folder, never in the user's keyring.
             {"KAVRO_SECRET_STORE", "file"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             // Nothing reaches the desktop's own session bus (tray, file manager).
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string()}};
}

// A child process started from an argument vector; stdout and stderr go to
// files in `dir`. The destructor ends it (SIGTERM, then SIGKILL) if it runs.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, const Env& overrides,
        const fs::path& log_stem, std::vector<int> keep_fds = {})
      : out_(log_stem.string() + ".out"), err_(log_stem.string() + ".err") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : keep_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears CLOEXEC
    const int err =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) pid_ = -1;
  }
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The exit code once the child ended within `limit` (128 + signal when a
  // signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    poll_until([&] { return !running(); }, limit);
    if (!status_) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return 128 + WTERMSIG(*status_);
  }
  // The exit code once the child ended, however long that takes.
  std::optional<int> wait_exit() {
    int status = 0;
    if (!status_ && pid_ > 0 &&
        retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); }) == pid_) {
      status_ = status;
    }
    if (!status_) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return 128 + WTERMSIG(*status_);
  }
  void signal(int signo) { ::kill(pid_, signo); }
  std::string err_text() const { return testing::read_file(err_); }
  std::string out_text() const { return testing::read_file(out_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_;
  fs::path err_;
};

// A connection to a Unix socket that speaks in lines (kavro-desk's control
// socket, fake-bluezd's): what each test client of one builds on. Writes
// never raise SIGPIPE; a peer gone shows as a failed write or a read that
// answers nothing.
class ControlSocket {
 public:
  ControlSocket() = default;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  ~ControlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects once the socket exists (bounded).
  bool connect(const fs::path& path) {
    return poll_until([&] {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
      ::close(fd_);
      fd_ = -1;
      return false;
    });
  }
  // How long a read without a limit waits for the peer (default: for ever).
  void set_receive_timeout(std::chrono::seconds wait) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  // Writes `text` and a newline; false when not all of it went.
  bool write_line(const std::string& text) {
    const std::string line = text + "\n";
    for (size_t sent = 0; sent < line.size();) {
      const ssize_t n = retry_on_eintr(
          [&] { return ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL); });
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line without its newline; nothing once the peer closed or the
  // receive timeout ran out.
  std::optional<std::string> read_line() {
    for (;;) {
      if (std::optional<std::string> line = take_line()) return line;
      if (!fill()) return std::nullopt;
    }
  }
  // The same, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<std::string> line = take_line()) return line;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      timeval tv{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      if (!fill()) return std::nullopt;
    }
  }
  // The next line if one has arrived; nothing without waiting otherwise.
  std::optional<std::string> read_line_if_ready() {
    for (;;) {
      if (std::optional<std::string> line = take_line()) return line;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1 || !fill()) return std::nullopt;
    }
  }

 private:
  std::optional<std::string> take_line() {
    const size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }
  bool fill() {
    char chunk[65536];
    // A signal (a child of this test ending while another thread waits
    // here) is no end of the connection.
    const ssize_t n = retry_on_eintr([&] { return ::read(fd_, chunk, sizeof chunk); });
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// A client of the control socket: requests with ids, answers matched by id,
// event lines kept aside.
class ControlClient {
 public:
  // Connects once the socket exists (bounded). A program silent for 30 s
  // fails the test instead of hanging it.
  bool connect(const fs::path& path) {
    if (!socket_.connect(path)) return false;
    set_receive_timeout(std::chrono::seconds(30));
    return true;
  }
  // For requests that may rightly stay silent longer (a real speech engine on
  // a loaded machine).
  void set_receive_timeout(std::chrono::seconds wait) {
    silence_ = wait;
    socket_.set_receive_timeout(wait);
  }

  // Sends `request` with a fresh id and answers the whole answer line.
  Json call(Json request) {
    const int id = next_id_++;
    request["id"] = id;
    return call_text(request.dump(), id);
  }
  // Sends one request line exactly as written (its id is `id`) and answers
  // the answer line of that id.
  Json call_text(const std::string& line, int id) {
    send_line(line);
    for (;;) {
      std::optional<Json> answer = read_json();
      if (!answer) return Json{{"id", id}, {"err", "<connection closed>"}};
      if (answer->contains("event") || answer->contains("channel")) {
        events_.push_back(*answer);
      } else if (answer->value("id", -1) == id) {
        return *answer;
      } else {
        others_.push_back(*answer);
      }
    }
  }
  Json command(const std::string& cmd, Json args = Json::object(),
               const std::string& window = "main") {
    // A WebDAV sync that meets other devices' writes reads the folder again
    // after pauses of up to a minute in all, each request bounded by the
    // client's 30 s: silent that long, it still runs, and its answer is
    // waited for.
    const bool long_silence =
        cmd == "webdav_sync_now" && silence_.count() != 0 && silence_ < kSyncSilence;
    if (long_silence) socket_.set_receive_timeout(kSyncSilence);
    Json answer = call(Json{{"cmd", cmd}, {"args", std::move(args)}, {"window", window}});
    if (long_silence) socket_.set_receive_timeout(silence_);
    return answer;
  }
  Json seam(const std::string& name, Json extra = Json::object()) {
    extra["seam"] = name;
    return call(std::move(extra));
  }
  // The next event or channel line (earlier ones that arrived with answers
  // first).
  std::optional<Json> next_event() {
    if (!events_.empty()) {
      Json e = events_.front();
      events_.erase(events_.begin());
      return e;
    }
    for (;;) {
      std::optional<Json> line = read_json();
      if (!line) return std::nullopt;
      if (line->contains("event") || line->contains("channel")) return line;
    }
  }
  void send_line(const std::string& text) { ASSERT_TRUE(socket_.write_line(text)); }
  // The answers to requests sent with send_line() that have arrived so far,
  // in order: those read while waiting for other answers, then any that are
  // already waiting on the socket.
  std::vector<Json> answers_to_others() {
    for (;;) {
      std::optional<std::string> line = socket_.read_line_if_ready();
      if (!line) break;
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.contains("event") || parsed.contains("channel")) {
        events_.push_back(std::move(parsed));
      } else {
        others_.push_back(std::move(parsed));
      }
    }
    return others_;
  }

 private:
  std::optional<Json> read_json() {
    std::optional<std::string> line = socket_.read_line();
    if (!line) return std::nullopt;
    return Json::parse(*line, nullptr, false);
  }

  static constexpr std::chrono::seconds kSyncSilence{300};

  ControlSocket socket_;
  std::chrono::seconds silence_{0};  // the receive timeout set; 0: none
  int next_id_ = 1;
  std::vector<Json> events_;
  std::vector<Json> others_;  // answers to requests sent with send_line()
};

// The build number the build wrote beside the program.
inline std::string built_number() {
  std::string text = testing::read_file(desk_binary().parent_path() / "build-info");
  const std::string prefix = "build=";
  if (text.rfind(prefix, 0) != 0) return "";
  text = text.substr(prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// One headless kavro-desk over the application data in `dir`, driven over
// its control socket; stopped with SIGTERM (and a clean exit expected) at
// the end of its scope.
struct HeadlessDeskProcess {
  explicit HeadlessDeskProcess(const testing::TempDir& dir) : dir(dir) {
    child = std::make_unique<Child>(
        desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", (dir / "control.sock").string()},
        private_env(dir), dir / "desk");
  }
  ~HeadlessDeskProcess() { stop(); }
  bool connect() { return child->started() && client.connect(dir / "control.sock"); }
  void stop() {
    if (!child || !child->running()) return;
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 0) << child->err_text();
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Json answer = client.command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }

  const testing::TempDir& dir;
  std::unique_ptr<Child> child;
  ControlClient client;
};

// The application-data folder of a desk run with private_env(dir).
inline fs::path app_data_of(const testing::TempDir& dir) {
  return dir / "home" / "data" / "com.kavro.tolvimark";
}

// Every line of the daily logs under an application-data folder.
inline std::string desk_log_text(const fs::path& data) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "logs", ec)) {
    text += testing::read_file(entry.path());
  }
  return text;
}

}  // namespace kavro::shell::test
