// testing/pulse_server.cpp
#include "testing/pulse_server.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/process.h"

namespace kavro::testing {
Result<std::unique_ptr<PulseServer>> PulseServer::start(const std::vector<std::string>& modules) {
  auto server = std::unique_ptr<PulseServer>(new PulseServer());
  const std::filesystem::path root = server->dir_.path();
  for (const char* sub : {"run", "home", "state"}) std::filesystem::create_directories(root / sub);
  ::chmod((root / "run").c_str(), 0700);
  const std::string socket = (root / "run" / "native").string();
  server->env_ = {{"PULSE_SERVER", "unix:" + socket},
                  {"PULSE_RUNTIME_PATH", (root / "run").string()},
                  {"XDG_RUNTIME_DIR", (root / "run").string()},
                  {"HOME", (root / "home").string()},
                  {"PULSE_STATE_PATH", (root / "state").string()}};
  ProcessOptions o;
  // In a session (and so a process group) of its own, through setsid, which
  // runs the server as the same process. In the tests' group a server that a
  // test stopped on purpose was let go on behind its back: the kernel sends
  // SIGHUP and SIGCONT to a group with a stopped member when the group is
  // orphaned (the shell that started the run in the background ends), and a
  // shell's `fg` or `bg` continues its job's group. A capture resumed
  // meanwhile found the server answering and recorded, and the test waited
  // its whole limit for the error it expected.
  o.argv = {"setsid",
            "pulseaudio",
            "--daemonize=no",
            "-n",
            "--system=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--log-target=stderr",
            "--log-level=warning",
            "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
  for (const std::string& m : modules) o.argv.push_back("--load=" + m);
  o.set_env = server->env_;
  o.stdout_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, ChildProcess::spawn(o));
  server->daemon_ = std::make_unique<ChildProcess>(std::move(daemon));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (server->pactl({"info"}).ok()) return server;
    auto ended = server->daemon_->wait_for(std::chrono::milliseconds(100));
    if (ended.ok() && ended->has_value()) {
      return Error("pulseaudio " + (*ended)->describe() + ": " +
                   stderr_tail(server->daemon_->stderr_text()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("pulseaudio did not answer: " + stderr_tail(server->daemon_->stderr_text()));
    }
  }
}

PulseServer::~PulseServer() {
  if (daemon_) (void)daemon_->kill();
}

pid_t PulseServer::pid() const { return daemon_->pid(); }

Result<std::string> PulseServer::pactl(const std::vector<std::string>& arguments) {
  ProcessOptions o;
  o.argv = {"pactl"};
  o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
  o.set_env = env_;
  o.timeout = std::chrono::seconds(10);
  KAVRO_ASSIGN_OR_RETURN(ProcessOutput out, run_process(o));
  if (!out.status.success()) {
    return Error("pactl " + out.status.describe() + ": " + stderr_tail(out.stderr_text));
  }
  return out.stdout_text;
}

Result<ChildProcess> PulseServer::paplay(const std::string& sink, const std::string& file,
                                         const std::vector<std::string>& extra) {
  ProcessOptions o;
  o.argv = {"paplay", "--device=" + sink};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.argv.push_back(file);
  o.set_env = env_;
  o.stdout_mode = Stdio::kNull;
  return ChildProcess::spawn(o);
}

}  // namespace kavro::testing
