// shell/panic_hook.cpp
#include "shell/panic_hook.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "shell/daily_log_file.h"

namespace kavro::logging {
namespace {

struct PanicHookState {
  std::optional<std::filesystem::path> log_dir;
};

// Set by install_panic_hook; earlier states are never freed because a panic
// on another thread may still be reading them.
std::atomic<const PanicHookState*> g_hook{nullptr};

// A panic raised while this thread is already reporting one aborts at once.
thread_local bool t_panicking = false;

void report(std::string_view location, std::string_view message) {
  const PanicHookState* hook = g_hook.load(std::memory_order_acquire);
  if (hook == nullptr) {
    report_initialization_error("panic at " + std::string(location) + ": " + std::string(message));
    return;
  }
  // A panic report always reads the real time, whatever clock the program runs on.
  const SystemClock clock;
  const std::string line = format_panic_line(clock.wall_now(), location, message);
  if (hook->log_dir) {
    DailyLogFile file(*hook->log_dir, clock);
    file.write(line + "\n");
  }  // closed here
  report_initialization_error(line);
}

[[noreturn]] void report_and_abort(std::string_view location, std::string_view message) {
  if (!t_panicking) {
    t_panicking = true;
    try {
      report(location, message);
    } catch (...) {
      // Out of memory while reporting: the report is lost, the abort is not.
    }
  }
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string message = kNonStringPanicPayload;
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  report_and_abort(kUnknownPanicLocation, message);
}

}  // namespace

void install_panic_hook(std::optional<std::filesystem::path> log_dir) {
  g_hook.store(new PanicHookState{std::move(log_dir)}, std::memory_order_release);
  std::set_terminate(on_terminate);
}

std::string format_panic_line(WallTime when, std::string_view location, std::string_view message) {
  std::string line = "[" + format_local(when, "%Y-%m-%d %H:%M:%S") + "][panic][ERROR] panic at ";
  line += location;
  line += ": ";
  line += message;
  return line;
}

void panic(std::string_view message, SourceLocation where) {
  const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                               ":" + std::to_string(where.column());
  report_and_abort(location, message);
}

}  // namespace kavro::logging
