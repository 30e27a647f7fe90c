// shell/startup.cpp
#include "shell/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/calendar/eds_calendar_store.h"
#include "base/log.h"
#include "base/spawn_thread.h"
#include "framework/control_socket.h"
#include "framework/font_coverage_fontconfig.h"
#include "framework/single_instance.h"
#include "manifest/app_config.h"
#include "shell/command_bodies.h"
#include "shell/desktop_app.h"
#include "shell/exit_without_loop.h"
#include "shell/main_window.h"

namespace kavro::shell {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

constexpr char kUsage[] =
    "usage: kavro-desk [--headless] [--control-socket PATH] [--automation]\n"
    "  --headless              run the core without a display\n"
    "  --control-socket PATH   serve the test control socket at PATH (mode 0600)\n"
    "  --automation            let a WebDriver (WebKitWebDriver) drive the main window\n";

// Writes one line to standard error without buffering or allocation.
void write_line(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool library_thread(std::string_view name) {
  // Threads that libraries start for themselves and keep for the life of the
  // process, with no call that ends them; they run none of this program's
  // work, and no thread of this program is named so (base/thread_name.h).
  static constexpr std::array<std::string_view, 4> kLibraryThreads = {
      // GLib's own workers, which the first D-Bus connection (the card's
      // BlueZ client, the secret store's) starts.
      "gmain",
      "gdbus",
      // dconf's GSettings backend, GIO's for the process once anything reads
      // a setting: evolution-data-server's source registry does, for the
      // desktop's calendar. After any calendar use it was reported on every
      // quit.
      "dconf worker",
      // libecal's D-Bus thread, started with its first calendar client and
      // kept for the process. libecal leaves it without a name, so it took
      // the name of the thread that opened the client ("kavro-call") until
      // the calendar store named that thread so for the call.
      agents::calendar::kLibecalThreadName,
  };
  // GLib's shared thread pool, which GTask (libsecret's asynchronous calls,
  // GIO's) starts: "pool", "pool-<program>" or "pool-spawner". After any
  // secret call they were reported on every quit.
  return std::find(kLibraryThreads.begin(), kLibraryThreads.end(), name) != kLibraryThreads.end() ||
         name == "pool" || name.starts_with("pool-");
}

}  // namespace

void report_threads_left() {
  std::vector<std::string> names;
  std::error_code ec;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (library_thread(name)) continue;
    names.push_back(name.empty() ? "?" : name);
  }
  if (names.empty()) return;
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  write_line("kavro-desk: " + std::to_string(names.size()) +
             " threads still running at exit: " + text);
}

namespace {

struct ContextJob {
  const std::function<manifest::AppContext()>* build;
  std::optional<manifest::AppContext> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    write_line(std::string("the generated application context panicked during creation: ") +
               e.what());
    ::_exit(101);
  } catch (...) {
    write_line("the generated application context panicked during creation");
    ::_exit(101);
  }
  return nullptr;
}

// The code run() returns, or, when library calls that had not answered were
// left running at the close, the process's end here: with the log written,
// before the services those calls may still use are destroyed, and without
// the static destructors of the libraries their threads are inside of.
int end_with(const Services& services, int code) {
  const std::vector<std::string> left = services.library_calls.left_behind();
  if (left.empty()) return code;
  logging::log_warn(logging::kRootTarget, left_behind_line(left));
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

std::string left_behind_line(const std::vector<std::string>& calls) {
  std::vector<std::pair<std::string, int>> counted;  // first-seen order
  for (const std::string& what : calls) {
    auto same = std::find_if(counted.begin(), counted.end(),
                             [&](const auto& seen) { return seen.first == what; });
    if (same == counted.end()) {
      counted.emplace_back(what, 1);
    } else {
      ++same->second;
    }
  }
  std::string named;
  for (const auto& [what, count] : counted) {
    named += (named.empty() ? "" : ", ") + what;
    if (count > 1) named += " (" + std::to_string(count) + " calls)";
  }
  return "The program ends without waiting for " + named + ", which had not answered";
}

Result<StartupOptions> parse_startup_options(const std::vector<std::string>& args) {
  StartupOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--control-socket") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return InvalidArgument("--control-socket needs a path");
      }
      options.control_socket = args[++i];
    } else if (arg.rfind("--control-socket=", 0) == 0 && arg.size() > 17) {
      options.control_socket = arg.substr(17);
    } else {
      return InvalidArgument("unknown argument: " + arg);
    }
  }
  return options;
}

manifest::AppContext build_context_on_own_thread(
    const std::function<manifest::AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    write_line("unable to create thread with 8MiB stack");
    ::_exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

int run(int argc, char** argv, StartupWiring wiring) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<StartupOptions> parsed = parse_startup_options(args);
  if (!parsed.ok()) {
    write_line("kavro-desk: " + parsed.error());
    std::fputs(kUsage, stderr);
    return 2;
  }
  const StartupOptions options = *parsed;

  const manifest::AppContext context = build_context_on_own_thread();
  // The program's path as it is now: an installed update replaces the file,
  // and a restart must run the new one, not the old one still in memory.
  std::error_code exe_error;
  const std::filesystem::path executable =
      std::filesystem::read_symlink("/proc/self/exe", exe_error);

  // The program's services: made once here, handed on by reference, ended
  // after the App (declared before it).
  const SystemClock clock;
  const framework::FontconfigCoverage fonts;
  Services services(clock, fonts);
  // The program's end: no engine outlives it (cut-off jobs are failed at the
  // next start), and no agent stream or island animation either.
  services.close_order.add("recording island", [&services] { services.recording_island.close(); });
  services.close_order.add("transcription jobs",
                           [&services] { services.transcription.shutdown(); });
  services.close_order.add("agent connections",
                           [&services] { services.states.zozizizer_acp().close_all(); });
  // The bot's long connection and its thread end with the program, not at
  // its next ping.
  services.close_order.add("feishu bot",
                           [&services] { services.feishu.handle.close_connections(); });

  // The hooks, in the order the framework stores them.
  framework::AppHooks hooks;
  hooks.local_media = std::move(wiring.local_media);
  if (wiring.seam) {
    hooks.seam = [&services, seam = std::move(wiring.seam)](
                     framework::App& app, const Json& request, const framework::ReplyFn& reply) {
      return seam(app, services, request, reply);
    };
  }
  if (wiring.setup_hook) {
    hooks.setup = [&services, setup = std::move(wiring.setup_hook)](framework::App& app) {
      setup(app, services);
      // The card manager's tasks and session emit through the App: they stop first.
      services.close_order.add("recording card", [&services] {
        if (auto card = services.states.recording_card()) card->close();
      });
    };
  }
  // The library calls that cannot be cancelled go first: every wait for one
  // ends at once, so that no close waits on a silent calendar service.
  hooks.closing = [&services](framework::App&) {
    services.library_calls.close();
    services.close_order.close_all();
  };
  // A permission query or a recording's start holds the main loop while it
  // looks at a session bus that never answers; the quit asked by a signal
  // waits behind it. The look is cancelled at once instead.
  hooks.exit_signal = [&services] { services.calendar_presence.close(); };
  // A recording keeps the program alive when its last window goes.
  if (!wiring.exit_policy.has_active_session) {
    wiring.exit_policy.has_active_session = [&services] {
      return services.states.live_translation().has_active_session();
    };
  }
  // A destroyed window's agent connections end with it.
  if (!wiring.exit_policy.close_owner) {
    wiring.exit_policy.close_owner = [&services](const std::string& label) {
      services.states.zozizizer_acp().close_owner(label);
    };
  }
  if (!wiring.exit_policy.set_recording_island_visible) {
    wiring.exit_policy.set_recording_island_visible = [&services](framework::App& app,
                                                                  bool visible) {
      services.recording_island.set_visible(app, visible);
    };
  }
  auto deps = std::make_shared<ExitPolicyDeps>(with_defaults(std::move(wiring.exit_policy)));
  hooks.window_event = [deps](framework::App& app, framework::Window& window,
                              framework::WindowEvent& event) {
    handle_window_event(app, window, event, *deps);
  };
  ExitWatchdog* const watchdog = wiring.exit_watchdog;
  hooks.run_event = [deps, watchdog](framework::App& app, framework::RunEvent& event) {
    handle_run_event(app, event, *deps);
    if (watchdog != nullptr && event.kind() == framework::RunEventKind::kExit) {
      watchdog->orderly_end_began();
    }
  };
  hooks.command_handler =
      [&services, factory = std::move(wiring.command_handler_factory)](framework::App& app) {
        return factory ? factory(app, services) : make_desktop_command_handler(app, services);
      };

  Result<std::unique_ptr<framework::AppCore>> made =
      make_desktop_app(options.headless, options.automation, context, std::move(hooks),
                       AppPaths::from_environment(), clock);
  if (!made.ok()) {
    write_line("kavro-desk: " + made.error() +
               (options.headless ? "" : "; start it with --headless to run without a display"));
    return 1;
  }
  std::unique_ptr<framework::AppCore> app = std::move(made).value();
  // Before anything outside can see the program. A signal that came earlier
  // asks the App at once; the watchdog lets go of it and of the services
  // before they go (the guard is destroyed first).
  struct DetachWatchdog {
    ExitWatchdog* watchdog;
    ~DetachWatchdog() {
      if (watchdog != nullptr) watchdog->detach();
    }
  } const detach_watchdog{watchdog};
  if (watchdog != nullptr) {
    framework::AppCore* raw = app.get();
    watchdog->attach({[raw] { raw->exit_for_signal(); },
                      [&services] { end_without_event_loop(services, kEndWithoutLoopLimit); }});
  }

  // Single instance: a later launch shows the running program's main window.
  std::unique_ptr<framework::SingleInstance> instance;
  Result<std::filesystem::path> runtime_dir = framework::SingleInstance::default_runtime_dir();
  if (!runtime_dir.ok()) {
    write_line("kavro-desk: single instance is off: " + runtime_dir.error());
  } else {
    char cwd[4096] = {0};
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
    framework::AppCore* raw = app.get();
    auto acquired = framework::SingleInstance::acquire(
        *runtime_dir, manifest::kIdentifier, args, cwd,
        [raw](std::vector<std::string>, std::string) { show_main_window(*raw); });
    if (!acquired.ok()) {
      write_line("kavro-desk: " + acquired.error());
      return 1;
    }
    if (*acquired == nullptr) return 0;  // the running instance shows its window
    instance = std::move(acquired).value();
  }

  std::unique_ptr<framework::ControlSocket> control;
  if (options.control_socket) {
    auto started = framework::ControlSocket::start(*options.control_socket, *app);
    if (!started.ok()) {
      write_line("kavro-desk: " + started.error());
      return 1;
    }
    control = std::move(started).value();
  }

  const int code = app->run();  // the closing hook closed the subsystems
  // The App goes next.
  if (watchdog != nullptr) watchdog->detach();
  const bool restart = app->restart_requested();
  control.reset();
  instance.reset();
  app.reset();
  // Every subsystem has stopped its children: the thread that started them
  // goes last.
  close_spawn_thread();
  if (restart) {
    if (!exe_error) ::execv(executable.c_str(), argv);
    ::execv("/proc/self/exe", argv);
    write_line(std::string("kavro-desk: restart failed: ") + std::strerror(errno));
    return end_with(services, 1);
  }
  return end_with(services, code);
}

}  // namespace kavro::shell
