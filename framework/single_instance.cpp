// framework/single_instance.cpp
// flock() decides who is first; the socket carries one JSON line per later
// launch and one "ok" line back.
#include "framework/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/json_parse.h"
#include "base/os_error.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"

namespace kavro::framework {
namespace {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return InvalidArgument("socket path too long: " + path.string());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = retry_on_eintr(
        [&] { return ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to a newline (not included), at most `limit` bytes.
std::optional<std::string> read_line(int fd, size_t limit) {
  std::string line;
  char c;
  while (line.size() < limit) {
    ssize_t n = retry_on_eintr([&] { return ::recv(fd, &c, 1, 0); });
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// Tells the running instance about this launch and waits for its "ok". The
// running instance may still be binding its socket: try for a few seconds.
Status notify_primary(const std::filesystem::path& socket_path,
                      const std::vector<std::string>& args, const std::string& cwd) {
  KAVRO_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path));
  int last_error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return os_error(errno);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      set_timeouts(fd.get(), 5);
      const std::string line =
          Json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace) +
          "\n";
      if (!write_all(fd.get(), line))
        return Unavailable("the running instance did not take the launch");
      auto answer = read_line(fd.get(), 16);
      if (!answer || *answer != "ok") return Unavailable("the running instance did not answer");
      return Status::Ok();
    }
    last_error = errno;
    ::usleep(50 * 1000);
  }
  return Unavailable("the running instance does not listen: " + os_error_text(last_error));
}

}  // namespace

Result<std::filesystem::path> SingleInstance::default_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / ("kavro-" + std::to_string(geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return Status(StatusCode::kPermissionDenied,
                  "runtime folder " + dir.string() + " is not private to this user");
  }
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& runtime_dir, const std::string& name,
    const std::vector<std::string>& args, const std::string& cwd, LaunchFn on_launch) {
  const std::filesystem::path lock_path = runtime_dir / (name + ".lock");
  const std::filesystem::path socket_path = runtime_dir / (name + ".sock");
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return os_error(errno).with_prefix("open " + lock_path.string() + ": ");
  if (retry_on_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK)
      return os_error(errno).with_prefix("lock " + lock_path.string() + ": ");
    KAVRO_RETURN_IF_ERROR(notify_primary(socket_path, args, cwd));
    return std::unique_ptr<SingleInstance>();
  }
  KAVRO_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path));
  ::unlink(socket_path.c_str());  // left by an instance that ended without cleaning up
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return os_error(errno);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    return os_error(errno).with_prefix("listen on " + socket_path.string() + ": ");
  }
  std::unique_ptr<SingleInstance> instance(
      new SingleInstance(lock.release(), listener.release(), socket_path, std::move(on_launch)));
  instance->thread_ =
      start_named_thread("single-instance", [raw = instance.get()] { raw->serve(); });
  return instance;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                               LaunchFn fn)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      socket_path_(std::move(socket_path)),
      on_launch_(std::move(fn)) {}

SingleInstance::~SingleInstance() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    UniqueFd conn(
        retry_on_eintr([&] { return ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (conn.get() < 0) {
      if (errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != geteuid()) {
      continue;
    }
    set_timeouts(conn.get(), 5);
    auto line = read_line(conn.get(), 1 << 20);
    if (!line) continue;
    const Json launch = parse_json(*line).value_or(Json());
    std::vector<std::string> args;
    std::string cwd;
    if (launch.is_object()) {
      if (launch.contains("args") && launch["args"].is_array()) {
        for (const Json& a : launch["args"]) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
      }
      if (launch.contains("cwd") && launch["cwd"].is_string())
        cwd = launch["cwd"].get<std::string>();
    }
    if (on_launch_) on_launch_(std::move(args), std::move(cwd));
    (void)write_all(conn.get(), "ok\n");
  }
}

}  // namespace kavro::framework
