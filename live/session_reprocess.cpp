// live/session_reprocess.cpp
#include "live/session_reprocess.h"

#include <system_error>
#include <vector>

#include "audio/track_manifest.h"
#include "audio/wav_inspect.h"
#include "base/child_process.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/process.h"
#include "live/capture_client.h"
#include "live/live_events.h"
#include "live/playback_file.h"
#include "live/recorded_session_removal.h"
#include "live/requests.h"
#include "live/session_folder.h"
#include "live/session_recovery.h"
#include "live/session_save.h"
#include "store/record_store.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

// Re-runs the capture program's processing over a saved session folder and patches its record, or
// discards a saved recording. live_translation_reprocess checks that the session is idle and
// claims the reprocessing slot. It then posts run_reprocess to the blocking pool and releases the
// slot before replying. run_reprocess checks the raw tracks and resolves the program, then uses
// SetAside to move the processed tracks and manifest to names ending in kAsideSuffix while the
// child runs. The new playback file is staged beside the old one. After the record is patched, the
// aside copies are dropped and the staged file is renamed over the playback path.
constexpr char kAsideSuffix[] = ".reprocess-old";

// A track counts as having audio only when its WAV header parses and reports a data length above
// zero, so a header-only file and an unreadable file both give false.
bool raw_track_has_audio(const fs::path& path) {
  Result<audio_contract::wav::WavInfo> info = audio_contract::wav::inspect(path);
  return info.ok() && info->data_len > 0;
}

// The processed tracks and manifest, moved aside while the capture program
// rewrites them. Unless committed, the destructor puts them back.
class SetAside {
 public:
  explicit SetAside(fs::path folder) : folder_(std::move(folder)) {}
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Without commit(), every name recorded by move() is restored, so any early return in
  // run_reprocess after the set-aside puts the old files back.
  ~SetAside() {
    if (!committed_) restore();
  }

  // Renames folder/name to name plus kAsideSuffix, for example tracks.json to
  // tracks.json.reprocess-old, and records the name. A rename error returns at once, and names
  // recorded earlier are still restored.
  Status move(const char* name) {
    const fs::path current = folder_ / name;
    const fs::path aside = folder_ / (std::string(name) + kAsideSuffix);
    std::error_code ec;
    if (entry_exists(current)) {
      fs::rename(current, aside, ec);
      if (ec) return os_error(ec);
      names_.push_back(name);
    } else if (entry_exists(aside)) {
      names_.push_back(name);  // left aside by a run that never finished
    }
    return Status::Ok();
  }

  // The new files stay; the old copies go.
  void commit() {
    committed_ = true;
    for (const std::string& name : names_) {
      std::error_code ec;
      fs::remove(folder_ / (name + kAsideSuffix), ec);
    }
  }

 private:
  void restore() {
    for (const std::string& name : names_) {
      std::error_code ec;
      // Whatever the child wrote under the name is deleted first so the rename can put the old
      // copy back. The remove's error is dropped, because ec is reused and only the rename's
      // outcome is logged.
      fs::remove(folder_ / name, ec);
      fs::rename(folder_ / (name + kAsideSuffix), folder_ / name, ec);
      if (ec) {
        logging::log_error(kLogTarget, "could not restore " + (folder_ / name).string() + ": " +
                                           os_error(ec).message());
      }
    }
  }

  fs::path folder_;
  std::vector<std::string> names_;
  bool committed_ = false;
};

// Runs "program --process folder", adding --aec when asked, and waits up to child_deadline. A
// spawn failure, timeout or non-zero exit is only logged, because run_reprocess judges the outcome
// by whether mic_processed.wav exists afterwards.
void run_capture_program(const fs::path& program, const fs::path& folder,
                         const ReprocessOptions& options) {
  logging::log_info(kLogTarget,
                    "Reprocessing dual-channel tracks from raw audio: " + folder.string());
  ProcessOptions spawn;
  spawn.argv = {program.string(), "--process", folder.string()};
  if (options.aec) spawn.argv.push_back("--aec");
  spawn.stdout_mode = Stdio::kCapture;
  spawn.stderr_mode = Stdio::kCapture;
  // Each captured stream is capped at 64 * 1024 = 65536 bytes.
  spawn.max_capture = 64 * 1024;
  Result<ChildProcess> child = ChildProcess::spawn(spawn);
  if (!child.ok()) {
    logging::log_warn(kLogTarget, "spawn sonotap for reprocessing: " + child.status().message());
    return;
  }
  Result<ProcessOutput> out = child->finish(options.child_deadline);
  if (!out.ok()) {
    logging::log_warn(kLogTarget, "dual-channel reprocessing timed out");
    return;
  }
  if (out->timed_out) {
    logging::log_warn(kLogTarget, "dual-channel reprocessing timed out");
  } else if (!out->status.success()) {
    logging::log_warn(kLogTarget, "dual-channel reprocessing exited with " +
                                      out->status.describe() + ": " +
                                      stderr_tail(out->stderr_text));
  }
}

// An absent key becomes NotFound with kRecordingNotFoundMessage, and store errors pass through
// unchanged.
Result<Json> read_record(const AppPaths& paths, const std::string& record_id) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(paths, store::kRecordingStore, record_id));
  if (!record) return NotFound(kRecordingNotFoundMessage);
  return std::move(*record);
}

}  // namespace

// Invalid ids and recordings in use are refused before anything is deleted. The tests show that an
// id with neither a record nor a folder still succeeds.
Status live_translation_discard(LiveTranslationManager& manager, const AppPaths& paths,
                                std::string_view session_id) {
  if (!valid_session_id(session_id)) return InvalidArgument(kInvalidSessionIdMessage);
  KAVRO_RETURN_IF_ERROR(check_recording_not_in_use(manager, session_id));
  KAVRO_RETURN_IF_ERROR(
      store::remove_store_value(paths, store::kRecordingStore, live_record_id(session_id)));
  return remove_recorded_session(paths, session_id);
}

Result<Json> run_reprocess(const AppPaths& paths, const Clock& clock, const fs::path& folder,
                           const std::string& record_id, const ReprocessOptions& options) {
  // A single-source recording lacks one of the raw tracks and fails here before any file changes.
  if (!entry_exists(folder / "mic_raw.wav") || !entry_exists(folder / "system_raw.wav")) {
    return FailedPrecondition(kNoRawTracksMessage);
  }
  repair_capture_headers(folder);
  // If either raw track is empty, no program is looked up or run. The processed tracks are still
  // set aside, so the existence check below fails with kReprocessFailedMessage and SetAside
  // restores them.
  const bool run_child =
      raw_track_has_audio(folder / "mic_raw.wav") && raw_track_has_audio(folder / "system_raw.wav");
  // Found before anything is touched: a missing program changes nothing.
  std::optional<fs::path> program;
  if (run_child) {
    KAVRO_ASSIGN_OR_RETURN(fs::path found, capture_program_path(paths));
    program = found;
  }

  SetAside aside(folder);
  // tracks.json is moved too, so the manifest read after the run can only be one the child wrote.
  for (const char* name : {"mic_processed.wav", "system.wav", "master.wav", "tracks.json"}) {
    KAVRO_RETURN_IF_ERROR(aside.move(name));
  }
  if (program) run_capture_program(*program, folder, options);
  // This is the only success test for the child. A failed or timed-out run that wrote no
  // mic_processed.wav ends here, and the old tracks come back.
  if (!entry_exists(folder / "mic_processed.wav")) return FailedPrecondition(kReprocessFailedMessage);

  KAVRO_ASSIGN_OR_RETURN(Json record, read_record(paths, record_id));
  auto source = record.find("sourcePath");
  if (source == record.end() || !source->is_string()) {
    return FailedPrecondition(kNoPlaybackPathMessage);
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path playback, path_from_text(source->get<std::string>()));

  // The new playback file is written beside the old one and replaces it
  // only once the record is updated.
  const fs::path staged = playback.string() + ".reprocess.tmp";
  // Passes only the tracks that exist after the run, and std::nullopt for the others.
  auto present = [&folder](const char* name) -> std::optional<fs::path> {
    if (entry_exists(folder / name)) return folder / name;
    return std::nullopt;
  };
  // The staged path is the playback path plus .reprocess.tmp, for example play.wav.reprocess.tmp.
  // The guard deletes it on every exit, and after the final rename the delete finds nothing and
  // its error is dropped.
  struct StagedFile {
    fs::path path;
    ~StagedFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } staged_guard{staged};
  // A broken processed track makes this fail, and both guards then put the folder back as it was.
  KAVRO_RETURN_IF_ERROR(build_playback_wav(present("master.wav"), present("mic_processed.wav"),
                                           present("system.wav"), staged));

  // A missing or unreadable manifest becomes null in the record instead of a failure, and
  // aec_degraded(null) gives false.
  Json manifest = nullptr;
  if (Result<audio_contract::manifest::TrackManifest> m =
          audio_contract::manifest::read_manifest(folder / "tracks.json");
      m.ok()) {
    manifest = m->serialize();
  }
  const bool degraded = aec_degraded(manifest);
  const Json patch{{"trackManifest", manifest},
                   {"aecDegraded", degraded},
                   {"updatedAt", store::now(clock)},
                   {"error", nullptr}};
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> updated,
                         store::update_store_value(paths, store::kRecordingStore, record_id, patch));
  if (!updated) return NotFound(kRecordingNotFoundMessage);
  // The commit follows the store update, so a failed update still gets the old tracks back.
  aside.commit();
  std::error_code ec;
  fs::rename(staged, playback, ec);
  if (ec) return os_error(ec);
  logging::log_info(kLogTarget, "Reprocessed dual-channel recording session=" + record_id);
  // Answers with the record as read back from the store, not with the patch result.
  return read_record(paths, record_id);
}

// Replies at once on the caller's thread for an invalid id, an active or saving session, or a slot
// already claimed. Otherwise reply is called later from the blocking pool.
void live_translation_reprocess(LiveServices& services, const std::string& session_id,
                                std::function<void(Result<OrderedJson>)> reply) {
  if (!valid_session_id(session_id)) return reply(InvalidArgument(kInvalidSessionIdMessage));
  const std::optional<std::string> running = services.manager.active_session_id();
  if ((running && *running == session_id) || services.manager.is_saving(session_id)) {
    return reply(FailedPrecondition(kReprocessActiveMessage));
  }
  // One re-processing of a folder at a time; discarding waits for it.
  if (!services.manager.begin_reprocessing(session_id)) {
    return reply(FailedPrecondition(kReprocessActiveMessage));
  }
  // services is captured by reference and must outlive the posted task.
  services.blocking.post([&services, session_id, reply = std::move(reply)] {
    // Gives reply a value on every path; each branch below and the catch overwrite it.
    Result<OrderedJson> out = Error("reprocessing did not run");
    try {
      const AppPaths& paths = services.app.paths();
      Result<fs::path> folder = session_folder(paths, session_id);
      if (!folder.ok()) {
        out = folder.status();
      } else {
        ReprocessOptions options;
        options.aec = aec_enabled();
        Result<Json> record =
            run_reprocess(paths, services.clock, *folder, live_record_id(session_id), options);
        if (record.ok()) {
          // Json becomes OrderedJson through a dump and a parse.
          out = OrderedJson::parse(record->dump());
        } else {
          out = record.status();
        }
      }
    } catch (const std::exception& e) {
      out = Error(std::string("panicked: ") + e.what());
    }
    // The tests show that end_saving also releases a slot claimed by begin_reprocessing. It runs
    // before reply so that the caller finds the folder free.
    services.manager.end_saving(session_id);
    reply(std::move(out));
  });
}

}  // namespace kavro::live
