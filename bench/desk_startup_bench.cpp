// bench/desk_startup_bench.cpp
// The real `kavro-desk --headless --control-socket`, started in a private home:
// the time from launch to the first answer on the control socket, and the
// resident memory one second after launch. The baselines from the same run are
// the same program ending at once on a usage error (loading and linking the
// program and its libraries: the floor of any launch of it), /bin/true (the
// floor of any program), and the resident size
// of that program held at its first write (the mapped libraries alone).
// Beside each time: the CPU time spent by then (a loaded machine inflates
// wall times far more) and, at the first answer, the shared libraries mapped.
// Each figure is the median of five launches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLaunches = 5;

// KAVRO_BINARY_DIR in the environment names another build to measure.
std::string binary_dir() {
  const char* dir = std::getenv("KAVRO_BINARY_DIR");
  return dir && *dir ? dir : KAVRO_BINARY_DIR;
}

std::string desk_binary() { return binary_dir() + "/shell/kavro-desk"; }

// The environment of a private run under `dir`: its own home, data and runtime
// folders, no display and no session bus.
std::vector<std::string> private_env(const fs::path& dir) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = {
      "HOME=" + (dir / "home").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "XDG_DATA_HOME=" + (dir / "home/data").string(),
      "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
      "XDG_CACHE_HOME=" + (dir / "home/cache").string(),
      "KAVRO_SECRET_STORE=file",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session-bus").string()};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// VmRSS of `pid` in MiB, or -1.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// CPU time in ms that the threads of `pid` alive now have run (schedstat).
double threads_cpu_ms(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

// The shared libraries `pid` has mapped (distinct files named *.so or *.so.N).
double mapped_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const size_t so = path.rfind(".so");
    if (so != std::string::npos && (so + 3 == path.size() || path[so + 3] == '.')) {
      files.insert(path);
    }
  }
  return static_cast<double>(files.size());
}

// Connects to the control socket (retrying until it exists), asks get_app_info
// and waits for the answer line. False after 10 s.
bool first_answer(const fs::path& socket_path) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      const std::string request =
          "{\"id\":1,\"window\":\"main\",\"cmd\":\"get_app_info\",\"args\":{}}\n";
      bool answered =
          write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
      std::string got;
      char buf[4096];
      while (answered && got.find("\"id\":1") == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
          answered = false;
        else
          got.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      return answered;
    }
    close(fd);
    std::this_thread::sleep_for(200us);
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DeskLaunchToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> ms, cpu_ms, libraries;
    for (int i = 0; i < kLaunches; ++i) {
      kavro::testing::TempDir dir;
      const fs::path sock = dir / "control.sock";
      const auto start = Clock::now();
      const pid_t pid = spawn({desk_binary(), "--headless", "--control-socket", sock.string()},
                              private_env(dir.path()));
      const bool ok = pid > 0 && first_answer(sock);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (ok) {
        cpu_ms.push_back(threads_cpu_ms(pid));
        libraries.push_back(mapped_libraries(pid));
      }
      if (pid > 0) stop(pid);
      if (!ok) {
        state.SkipWithError("kavro-desk gave no answer");
        return;
      }
    }
    state.SetIterationTime(median(ms) / 1000);
    state.counters["launch_ms"] = median(ms);
    state.counters["cpu_ms"] = median(cpu_ms);
    state.counters["libraries"] = median(libraries);
  }
}

// The medians of `kLaunches` runs of `args` to their end: time and CPU time
// (user and system), in ms.
struct RunFigures {
  double ms;
  double cpu_ms;
};
RunFigures median_run(const std::vector<std::string>& args) {
  std::vector<double> ms, cpu_ms;
  for (int i = 0; i < kLaunches; ++i) {
    kavro::testing::TempDir dir;
    const auto start = Clock::now();
    const pid_t pid = spawn(args, private_env(dir.path()));
    rusage usage{};
    if (pid > 0) wait4(pid, nullptr, 0, &usage);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const auto millis = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    cpu_ms.push_back(millis(usage.ru_utime) + millis(usage.ru_stime));
  }
  return {median(ms), median(cpu_ms)};
}

void report_run(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const RunFigures figures = median_run(args);
    state.SetIterationTime(figures.ms / 1000);
    state.counters["launch_ms"] = figures.ms;
    state.counters["cpu_ms"] = figures.cpu_ms;
  }
}

// The floor of a launch: the same program ending at once on a usage error.
void BM_DeskUsageErrorExit(benchmark::State& state) {
  report_run(state, {desk_binary(), "--no-such-option"});
}

// The floor of any program: /bin/true, started the same way.
void BM_TrueExit(benchmark::State& state) { report_run(state, {"/bin/true"}); }

void BM_DeskIdleRss(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> mib;
    for (int i = 0; i < kLaunches; ++i) {
      kavro::testing::TempDir dir;
      const fs::path sock = dir / "control.sock";
      const auto start = Clock::now();
      const pid_t pid = spawn({desk_binary(), "--headless", "--control-socket", sock.string()},
                              private_env(dir.path()));
      if (pid <= 0 || !first_answer(sock)) {
        if (pid > 0) stop(pid);
        state.SkipWithError("kavro-desk gave no answer");
        return;
      }
      std::this_thread::sleep_until(start + 1s);
      mib.push_back(rss_mib(pid));
      stop(pid);
    }
    state.SetIterationTime(1);
    state.counters["rss_mib"] = median(mib);
  }
}

// The resident size of the mapped program and libraries alone: the program
// held at its first write (the usage text of a bad option), when the dynamic
// linker has loaded and relocated every library and the static constructors
// have run, but the program itself has done nothing yet.
void BM_DeskLoadedLibrariesRss(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> mib;
    for (int i = 0; i < kLaunches; ++i) {
      kavro::testing::TempDir dir;
      std::vector<std::string> env = private_env(dir.path());
      // Traced from exec on, so it can be held at its first write.
      const pid_t pid = fork();
      if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string bin = desk_binary();
        char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--no-such-option"),
                        nullptr};
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);  // stopped at exec
      // Step system calls until the first write (the usage text): by then the
      // dynamic linker has mapped and relocated everything and static
      // constructors have run.
      double rss = -1;
      for (int calls = 0; calls < 100000 && WIFSTOPPED(status); ++calls) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
        if (!WIFSTOPPED(status)) break;
        const long nr =
            ptrace(PTRACE_PEEKUSER, pid,
                   reinterpret_cast<void*>(offsetof(user_regs_struct, orig_rax)), nullptr);
        if (nr == 1 /* write */) {
          rss = rss_mib(pid);
          break;
        }
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      if (rss > 0) mib.push_back(rss);
    }
    if (mib.empty()) {
      state.SkipWithError("could not trace kavro-desk");
      return;
    }
    state.SetIterationTime(1);
    state.counters["rss_mib"] = median(mib);
  }
}

BENCHMARK(BM_DeskLaunchToFirstAnswer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeskUsageErrorExit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueExit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeskIdleRss)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeskLoadedLibrariesRss)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
