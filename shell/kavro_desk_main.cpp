// shell/kavro_desk_main.cpp
// Entry point of the desktop program: hands the pieces that live elsewhere
// (the setup hook and its services, the `local-media` handler, the store's
// long-lived services and test seam) to the start-up and runs it.
// SIGTERM and SIGINT are the program's own from its first line.
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/editor_outputs.h"
#include "base/app_paths.h"
#include "base/child_writes.h"
#include "base/exit_signals.h"
#include "base/log.h"
#include "card/bluez_central.h"
#include "card/recording_card_manager.h"
#include "feishu/bot_lifecycle.h"
#include "live/recording_island.h"
#include "live/session_lifecycle.h"
#include "manifest/app_config.h"
#include "shell/commands_agents.h"
#include "shell/commands_live_surfaces.h"
#include "shell/commands_models.h"
#include "shell/services.h"
#include "shell/setup_hook.h"
#include "shell/startup.h"
#include "shell/store_services.h"
#include "shell/tray.h"
#include "shell/tray_icon.h"
#include "shell/window_material.h"
#include "store/content_migration.h"
#include "store/launch_repair.h"
#include "store/legacy_import.h"
#include "transcription/record_queries.h"

namespace {

// How long the event loop has to begin the orderly end after a SIGTERM or
// SIGINT. GTK's accessibility bridge and its file-transfer portal (asked as
// the window takes file drops) wait without limit, on the main thread, for a
// session bus that takes connections and never answers, and the loop then
// never answers: past this, the program ends without it.
constexpr std::chrono::seconds kEventLoopAnswerLimit{3};

// How long the end waits for its last lines to be written (by a child
// process of their own) before the process ends without them. Short: with the
// event loop's 3 s and the 1.5 s of the end without it, the program still ends
// within 5 s of the signal when the log's folder hangs and the child with it.
constexpr std::chrono::milliseconds kLastLinesLimit{200};

// The process's end when the event loop did not begin the orderly end. The
// line goes to standard error too: a start held that early has no log yet.
// Nothing here waits on a file or a lock: the log folder may be on a file
// system that hangs (a thread stuck writing there holds the log file's lock,
// and a write of ours would be stuck as well), and standard error may be a
// pipe nobody reads. A child process writes both lines, and they land when
// their places take them. No stdio stream is flushed: one may be the stuck
// one, and the program's own output goes out unbuffered.
void end_without_orderly_close() {
  namespace logging = kavro::logging;
  constexpr char kWhy[] =
      "The event loop did not begin the program's end within 3 s of the signal: the program "
      "ends without its orderly close";
  std::vector<kavro::PlacedBytes> lines = {
      {{STDERR_FILENO, {}}, std::string("kavro-desk: ") + kWhy + "\n"}};
  const logging::LogRecord record{logging::LogLevel::kWarn, logging::kRootTarget, kWhy};
  for (kavro::PlacedBytes& line : logging::placed_log_lines({&record, 1})) {
    lines.push_back(std::move(line));
  }
  if (kavro::write_from_child(lines, kLastLinesLimit) == kavro::ChildWrites::kNoChild) {
    // Without a child (no memory or process left to make one), the one
    // line that never touches the data folder is still written.
    (void)!::write(STDERR_FILENO, lines.front().bytes.data(), lines.front().bytes.size());
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  namespace logging = kavro::logging;
  namespace shell = kavro::shell;
  // First, before any library or thread starts: a signal from here on is
  // answered, whatever holds the main thread later.
  kavro::Result<std::unique_ptr<kavro::ExitSignals>> signals =
      kavro::ExitSignals::install(kEventLoopAnswerLimit, end_without_orderly_close);
  if (!signals.ok()) {
    logging::report_initialization_error("kavro-desk: SIGTERM and SIGINT are not caught: " +
                                         signals.error());
  }
  shell::StartupWiring wiring;
  if (signals.ok()) wiring.exit_watchdog = &(*signals)->watchdog();
  wiring.setup_hook = [](kavro::framework::App& app, shell::Services& program) {
    const kavro::AppPaths& paths = app.paths();
    shell::SetupServices services;
    services.bootstrap_desktop_mcp = [&app, &program] {
      program.states.desktop_mcp().bootstrap(app.async_runtime(), app.paths(),
                                             shell::mcp_request_sink(app));
    };
    services.register_recording_card_manager = [&app, &program] {
      program.states.register_recording_card(
          std::make_shared<kavro::card::RecordingCardManager>(kavro::card::CardManagerServices{
              app, app.async_runtime(), app.blocking_pool(), program.clock,
              kavro::card::CardTimings{},
              // The card's live audio goes to the session that took the feed.
              [&program](std::span<const int16_t> samples, uint64_t elapsed_ms) {
                return kavro::live::feed_recording_card_pcm(program.states.live_translation(),
                                                            samples, elapsed_ms);
              },
              []() -> kavro::Result<std::shared_ptr<kavro::card::BleCentral>> {
                return std::make_shared<kavro::card::BluezCentral>(std::string());
              }}));
    };
    services.spawn_reconnect_watcher = [&program] {
      if (auto manager = program.states.recording_card()) manager->spawn_reconnect_watcher();
    };
    services.migrate_electron_data = [&paths, &program] {
      return kavro::legacy_import::migrate_electron_data(paths, program.clock);
    };
    services.migrate_content_on_launch = [&paths] {
      return kavro::content_migration::migrate_on_launch(paths);
    };
    services.fail_interrupted_records = [&paths, &program] {
      return kavro::transcription::fail_interrupted_records(paths, program.clock);
    };
    services.setup_tray = [&app, &program] {
      shell::TrayServices tray;
      tray.show_subtitles = kavro::live::live_translation_show_subtitles;
      return shell::setup_tray(app, shell::default_window_icon(), program.fonts, std::move(tray));
    };
    services.spawn_meeting_detector = [&app, &program] {
      shell::spawn_meeting_detector(app, program);
    };
    // The bot reads its settings and secret once the secret store is open
    // (after this hook), off the main thread.
    services.spawn_feishu = [&app, &program] {
      app.main_loop().post([&app, &program] {
        app.blocking_pool().post([&app, &program] { kavro::feishu::spawn(app, program.feishu); });
      });
    };
    services.apply_main_window_effects = [&app, &program] {
      return shell::apply_main_window_effects(app, program.window_effects);
    };
    shell::run_setup_hook(paths, program.clock, services);
    shell::remove_stale_model_downloads(program.states.app_state(), paths);
    // What killed writers left behind (temporaries, a half-renamed vault note).
    const kavro::store::LaunchRepair repair = kavro::store::repair_on_launch(paths, program.clock);
    for (const std::string& problem : repair.problems) {
      logging::log_warn(logging::kRootTarget, "Start-up repair: " + problem);
    }
    // What audio-editor jobs cut off by the program's end left behind.
    if (auto tidied = kavro::audio_editor::tidy_outputs_on_launch(paths, program.clock);
        !tidied.ok()) {
      logging::log_warn(logging::kRootTarget,
                        "Start-up repair: audio-editor outputs: " + tidied.error());
    }
    logging::log_info(logging::kRootTarget, std::string(kavro::manifest::kProductName) + " " +
                                                kavro::manifest::kVersion + " starting");
    program.store.start(paths);
  };
  wiring.local_media = shell::make_scheme_media_handler(kavro::AppPaths::from_environment());
  wiring.seam = [](kavro::framework::App&, shell::Services& program, const kavro::Json& request,
                   const kavro::framework::ReplyFn& reply) {
    // Holds the main thread until the process ends, as a toolkit call
    // waiting on a silent session bus does: the test of the end that does
    // not need the event loop.
    if (request.value("seam", "") == "hold_main_thread") {
      reply(kavro::Json(nullptr));
      std::promise<void>().get_future().wait();
    }
    return shell::handle_store_seam(program.store, request, reply);
  };
  const int code = shell::run(argc, argv, std::move(wiring));
  // Its thread is not one "left running": the program's end is here.
  if (signals.ok()) (*signals)->stop();
  // Only a program that ran and closed its subsystems is held to "no thread
  // left"; a start that failed (no display) leaves what the toolkit made. With
  // windows, WebKit and the graphics driver keep threads of their own to the
  // end of the process, which no close() here can end: only the headless
  // program, whose threads are all its own, is checked.
  const kavro::Result<shell::StartupOptions> options =
      shell::parse_startup_options(std::vector<std::string>(argv + 1, argv + argc));
  if (code == 0 && options.ok() && options->headless) shell::report_threads_left();
  return code;
}
