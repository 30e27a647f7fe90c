// shell/setup_hook.cpp
#include "shell/setup_hook.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/os_error.h"
#include "shell/best_effort_writer.h"
#include "shell/daily_log_file.h"
#include "shell/log_cleanup.h"
#include "shell/panic_hook.h"

namespace kavro::shell {
namespace fs = std::filesystem;
using logging::kRootTarget;
using logging::log_error;
using logging::report_initialization_error;

namespace {

void log_failure(const char* what, const std::string& error) {
  log_error(kRootTarget, std::string(what) + error);
}

// A step whose entry may report a failure.
void run_step(const std::function<Status()>& entry, const char* failure_text) {
  if (!entry) {
    log_failure(failure_text, kNotAvailableInThisBuild);
    return;
  }
  Status status = entry();
  if (!status.ok()) log_failure(failure_text, status.message());
}

// A step that reports its own failures where it runs; only its absence is
// logged here.
void run_step(const std::function<void()>& entry, const char* failure_text) {
  if (!entry) {
    log_failure(failure_text, kNotAvailableInThisBuild);
    return;
  }
  entry();
}

// Steps 1 to 5: the log folder, old log files, the logger and the panic hook.
void set_up_logging(const AppPaths& paths, const Clock& clock) {
  // Ignored before the first report, not only when the logger is installed:
  // a standard error that is a broken pipe would otherwise end the process.
  logging::ignore_sigpipe();

  std::optional<fs::path> log_dir;
  if (Result<fs::path> dir = paths.log_dir(); dir.ok()) {
    log_dir = *dir;
  } else {
    report_initialization_error("Failed to resolve log dir: " + dir.error());
  }

  if (log_dir) {
    logging::delete_old_logs(*log_dir, clock);

    std::error_code ec;
    fs::create_directories(*log_dir, ec);
    if (ec) {
      report_initialization_error("Failed to create log dir " + log_dir->string() + ": " +
                                  os_error(ec).message());
    }

    std::vector<std::unique_ptr<logging::LogWriter>> outputs;
    outputs.push_back(std::make_unique<logging::BestEffortWriter>());
    outputs.push_back(std::make_unique<logging::DailyLogFile>(*log_dir, clock));
    Status installed =
        logging::install_logger(std::make_unique<logging::Logger>(std::move(outputs), clock));
    if (!installed.ok()) {
      report_initialization_error("Failed to initialize file logging: " + installed.message());
    }
  }

  logging::install_panic_hook(log_dir);
}

// Step 10: staged note images never outlive a restart.
void clear_note_image_staging(const AppPaths& paths) {
  Result<fs::path> app_data = paths.app_data_dir();
  if (!app_data.ok()) return;
  const fs::path staging = *app_data / "inspirations" / "staging";
  std::error_code ec;
  if (!fs::exists(staging, ec)) return;
  // remove_all takes a link itself away, never what it points to.
  fs::remove_all(staging, ec);  // a failed removal leaves it as it was
}

}  // namespace

void run_setup_hook(const AppPaths& paths, const Clock& clock, const SetupServices& services) {
  set_up_logging(paths, clock);
  run_step(services.bootstrap_desktop_mcp, "Failed to bootstrap desktop MCP: ");
  run_step(services.register_recording_card_manager, "Failed to register recording card manager: ");
  run_step(services.migrate_electron_data, "Failed to migrate Electron local data: ");
  run_step(services.migrate_content_on_launch,
           "Failed to relocate user content into the vault folder: ");
  clear_note_image_staging(paths);
  run_step(services.fail_interrupted_records,
           "Failed to recover interrupted local transcriptions: ");
  run_step(services.setup_tray, "Failed to setup system tray: ");
  run_step(services.spawn_reconnect_watcher, "Failed to spawn recording card reconnect watcher: ");
  run_step(services.spawn_meeting_detector, "Failed to spawn meeting detector: ");
  run_step(services.spawn_feishu, "Failed to spawn Feishu bot: ");
  run_step(services.apply_main_window_effects, "Failed to apply native window effects: ");
}

}  // namespace kavro::shell
