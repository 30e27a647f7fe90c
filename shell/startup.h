// shell/startup.h
// The start of kavro-desk and its composition root: reads the command line,
// builds the application context on a thread of its own (8 MiB stack), builds
// the program's services (shell/services.h) once, takes the single-instance
// lock, builds the App of the chosen realisation with the program's hooks, and
// runs the event loop until the program ends. The services outlive the App.
// main() supplies the pieces that live elsewhere (setup hook, seams):
//
//   int main(int argc, char** argv) {
//     kavro::shell::StartupWiring wiring;
//     wiring.setup_hook = [](framework::App& app, Services& services) { ... };
//     return kavro::shell::run(argc, argv, std::move(wiring));
//   }
//
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_watchdog.h"
#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/local_media.h"
#include "manifest/app_context.h"
#include "shell/services.h"
#include "shell/window_events.h"

namespace kavro::shell {

struct StartupOptions {
  bool headless = false;                                // --headless
  std::optional<std::filesystem::path> control_socket;  // --control-socket PATH
  bool automation = false;                              // --automation
};

// Options from the arguments after the program name.
Result<StartupOptions> parse_startup_options(const std::vector<std::string>& args);

// The log line of a program that ends leaving library calls behind (each
// named by its `what`): each call named once, in the order first left, with
// how many where more than one ("the calendar's access (2 calls)").
std::string left_behind_line(const std::vector<std::string>& calls);

struct StartupWiring {
  // Runs once on the main thread when the loop is ready and `main` exists.
  std::function<void(framework::App&, Services&)> setup_hook;
  // Makes the command handler once the App exists; empty means the shell's
  // dispatcher with every body of this build (make_desktop_command_handler).
  std::function<framework::CommandHandler(framework::App&, Services&)> command_handler_factory;
  // The exit policy's outside calls (live session, island, agent connections,
  // log); empty members take their defaults.
  ExitPolicyDeps exit_policy;
  // Answers `local-media` requests; empty answers 404.
  framework::LocalMediaHandler local_media;
  // The program's own control-socket seams (framework::AppHooks::seam).
  std::function<bool(framework::App&, Services&, const Json&, const framework::ReplyFn&)> seam;
  // The watchdog of SIGTERM and SIGINT, caught since the start of main (none:
  // the signals are not the program's own).
  ExitWatchdog* exit_watchdog = nullptr;
};

// Builds the application context on a thread named "gen-context" with an
// 8 MiB stack and waits for it. When the build throws, one line goes to
// standard error and the process ends at once with exit code 101.
manifest::AppContext build_context_on_own_thread(
    const std::function<manifest::AppContext()>& build = manifest::build_app_context);

// The whole program; answers the process exit code.
int run(int argc, char** argv, StartupWiring wiring);

// After a headless run(): every subsystem has joined its threads, so a thread
// still running is a fault; writes one line naming them to standard error.
// The threads that libraries keep for the process are not counted: GLib's
// ("gmain", "gdbus", and its thread pool's "pool", "pool-<program>",
// "pool-spawner"), dconf's GSettings backend's ("dconf worker") and libecal's
// D-Bus thread (agents::calendar::kLibecalThreadName).
void report_threads_left();

}  // namespace kavro::shell
