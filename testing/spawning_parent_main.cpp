// testing/spawning_parent_main.cpp
// A test program that starts a child the way kavro-desk does and then only
// waits to be killed: `spawning-parent [--term] PROGRAM ARGS...` starts
// PROGRAM through kavro::ChildProcess from a thread that ends at once (as a
// job thread would), prints the child's pid on a line, and sleeps. With
// --term the child's parent-death signal is SIGTERM instead of SIGKILL.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kavro::ProcessOptions options;
  if (!args.empty() && args[0] == "--term") {
    options.parent_death_signal = SIGTERM;
    args.erase(args.begin());
  }
  options.argv = args;
  options.stdout_mode = kavro::Stdio::kNull;
  options.stderr_mode = kavro::Stdio::kInherit;
  std::optional<kavro::ChildProcess> child;
  std::string error;
  std::thread starter([&] {
    kavro::Result<kavro::ChildProcess> started = kavro::ChildProcess::spawn(options);
    if (started.ok()) {
      child.emplace(std::move(started).value());
    } else {
      error = started.error();
    }
  });
  starter.join();
  if (!child) {
    std::fprintf(stderr, "spawning-parent: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
