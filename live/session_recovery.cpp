// live/session_recovery.cpp
#include "live/session_recovery.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "live/live_events.h"
#include "live/playback_file.h"
#include "live/recorded_session_removal.h"
#include "live/requests.h"
#include "live/session_files.h"
#include "live/session_folder.h"
#include "live/session_save.h"
#include "store/record_store.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

// True only when the recording store holds a value under live_record_id for this id. A failed
// store read is returned as an error rather than treated as false, so callers refuse or abort
// instead of assuming the session is unsaved.
Result<bool> record_exists(const AppPaths& paths, std::string_view session_id) {
  KAVRO_ASSIGN_OR_RETURN(
      std::optional<Json> record,
      store::get_store_value(paths, store::kRecordingStore, live_record_id(session_id)));
  return record.has_value();
}

// Holds one listing row. started_at stays the manifest's string and is compared as text when the
// rows are sorted.
struct Summary {
  std::string session_id;
  std::string title;
  std::string started_at;
};

// A missing segments.json becomes NotFound, and any read or parse failure is only logged. The
// result is then an empty transcript, so recovery still saves the audio without segments.
std::vector<LiveSegment> recovered_segments(const fs::path& folder, std::string_view session_id) {
  Result<std::optional<std::string>> text = read_whole_file(folder / "segments.json");
  Result<std::vector<LiveSegment>> segments =
      !text.ok() ? Result<std::vector<LiveSegment>>(text.status())
      : !*text
          ? Result<std::vector<LiveSegment>>(NotFound("No such file or directory (os error 2)"))
          : parse_segments(**text);
  if (!segments.ok()) {
    logging::log_warn(kLogTarget, "Recovery transcript unreadable for " + std::string(session_id) +
                                      ": " + segments.status().message());
    return {};
  }
  // A segment stored as final gets both recognized_final and translated_final set, so the saved
  // session treats its text as settled. Non-final segments keep the flags they were parsed with.
  for (LiveSegment& s : *segments) {
    if (s.is_final) s.recognized_final = s.translated_final = true;
  }
  return std::move(*segments);
}

}  // namespace

// A folder is listed only if it is a directory holding mic.wav or system.wav and a readable
// session.json. It must not belong to the running session or to one being saved, and its manifest
// id must have no store record. Rows use the manifest's id, not the folder name.
Result<OrderedJson> live_translation_recoveries(LiveTranslationManager& manager,
                                                const AppPaths& paths) {
  const std::optional<std::string> running = manager.active_session_id();
  KAVRO_ASSIGN_OR_RETURN(fs::path recordings, recordings_dir(paths));
  std::error_code ec;
  // A recordings folder that is missing, or whose existence cannot be checked, yields an empty
  // list rather than an error.
  if (!fs::exists(recordings, ec) || ec) return OrderedJson::array();
  fs::directory_iterator it(recordings, ec);
  if (ec) return os_error(ec);
  std::vector<Summary> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec);
    const fs::path folder = it->path();
    std::error_code kind_ec;
    // kind_ec is not checked, so an entry whose type cannot be read counts as not a directory and
    // is skipped.
    if (!it->is_directory(kind_ec)) continue;
    if (!entry_exists(folder / "mic.wav") && !entry_exists(folder / "system.wav")) continue;
    Result<RecoveryManifest> manifest = read_recovery_manifest(folder / "session.json");
    if (!manifest.ok()) continue;
    if (running && *running == manifest->session_id) continue;
    if (manager.is_saving(manifest->session_id)) continue;
    // One failed store lookup aborts the whole listing instead of skipping that folder.
    KAVRO_ASSIGN_OR_RETURN(bool saved, record_exists(paths, manifest->session_id));
    if (saved) continue;
    found.push_back({manifest->session_id, manifest->title, manifest->started_at});
  }
  // Reports an error from the last increment in case the loop ended before its own check at the
  // top saw it.
  if (ec) return os_error(ec);
  // Sorts descending by plain string comparison, so timestamps in one fixed ISO format come out
  // newest first. The sort is stable, so rows with equal started_at keep directory-iteration
  // order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Summary& a, const Summary& b) { return a.started_at > b.started_at; });
  OrderedJson list = OrderedJson::array();
  for (const Summary& s : found) {
    OrderedJson j;
    j["sessionId"] = s.session_id;
    j["title"] = s.title;
    j["startedAt"] = s.started_at;
    list.push_back(std::move(j));
  }
  return list;
}

// Tracks that playback_source rejects are skipped. The result is the largest duration found, so
// the elapsed time covers the longest surviving track, even when it is longer than master.wav.
uint64_t recovered_duration_ms(const fs::path& folder) {
  uint64_t longest = 0;
  for (const char* name : {"master.wav", "mic_processed.wav", "mic.wav", "system.wav"}) {
    if (std::optional<audio_contract::wav::WavInfo> info = playback_source(folder / name)) {
      longest = std::max(longest, duration_ms(*info));
    }
  }
  return longest;
}

// The manifest must carry the requested id, so a folder cannot be saved under a name its manifest
// does not give. The headers are repaired before recovered_duration_ms reads the tracks, so the
// durations come from the repaired files.
Result<OrderedJson> recover_session(
    const AppPaths& paths, const Clock& clock, std::string_view session_id,
    const std::function<Result<OrderedJson>(const LiveSession&)>& persist) {
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, session_folder(paths, session_id));
  KAVRO_ASSIGN_OR_RETURN(RecoveryManifest manifest,
                         read_recovery_manifest(folder / "session.json"));
  if (manifest.session_id != session_id) return FailedPrecondition(kManifestMismatchMessage);
  repair_capture_headers(folder);
  std::vector<LiveSegment> segments = recovered_segments(folder, session_id);

  SessionInit init;
  init.session_id = manifest.session_id;
  init.title = manifest.title;
  init.started_at = manifest.started_at;
  // The wall start is taken from the clock now, not parsed from the manifest; the manifest's
  // started_at is kept separately.
  init.started_wall_ms = wall_clock_ms(clock.wall_now());
  init.session_dir = folder;
  init.source_language = manifest.source_language;
  init.target_language = manifest.target_language;
  init.epoch = 0;
  init.wants_mic = true;
  // Only the presence of either file counts; even an empty mic_raw.wav marks the session
  // dual-channel.
  init.dual_channel = entry_exists(folder / "mic_processed.wav") || entry_exists(folder / "mic_raw.wav");
  init.voice_enhancement = false;
  init.started_steady = clock.steady_now();
  LiveSession session(std::move(init));
  // The rebuilt session is put into kStopping, then given the manifest provider, the longest track
  // duration and the recovered segments, before it is handed to persist.
  session.set_state(kStopping);
  session.set_provider(manifest.provider);
  session.raise_elapsed_ms(recovered_duration_ms(folder));
  session.replace_segments(std::move(segments));
  return persist(session);
}

// The refusals reply at once on the caller's thread. Only after begin_saving succeeds is work
// posted, and that task always calls end_saving before replying.
void live_translation_recover(LiveServices& services, const std::string& session_id,
                              std::function<void(Result<OrderedJson>)> reply) {
  if (!valid_session_id(session_id)) return reply(InvalidArgument(kInvalidSessionIdMessage));
  if (services.manager.has_active_session()) {
    return reply(FailedPrecondition(kRecoverWhileActiveMessage));
  }
  Result<bool> saved = record_exists(services.app.paths(), session_id);
  if (!saved.ok()) return reply(saved.status());
  if (*saved) return reply(FailedPrecondition(kAlreadySavedMessage));
  // One save of a folder at a time (a second recover, or a stopped session
  // still finalising).
  if (!services.manager.begin_saving(session_id)) {
    return reply(FailedPrecondition(kRecoverWhileActiveMessage));
  }
  // services is captured by reference, so it must outlive the posted task. session_id and reply
  // are copied or moved into it.
  services.blocking.post([&services, session_id, reply = std::move(reply)] {
    Result<OrderedJson> out = Error("recovery did not run");
    try {
      // When services has no persist_session, persist_session_unavailable is passed in its place.
      out = recover_session(
          services.app.paths(), services.clock, session_id,
          services.persist_session ? services.persist_session : persist_session_unavailable);
    } catch (const std::exception& e) {
      // A thrown exception becomes an error result, so end_saving still runs and reply still fires
      // exactly once.
      out = Error(std::string("panicked: ") + e.what());
    }
    services.manager.end_saving(session_id);
    reply(std::move(out));
  });
}

Status check_recording_not_in_use(const LiveTranslationManager& manager,
                                  std::string_view session_id) {
  // Only kFree allows deletion. Reprocessing gets its own message, while running and saving both
  // fall through to kDiscardActiveMessage.
  switch (manager.folder_use(session_id)) {
    case LiveTranslationManager::FolderUse::kFree:
      return Status::Ok();
    case LiveTranslationManager::FolderUse::kReprocessing:
      return FailedPrecondition(kDeleteWhileReprocessingMessage);
    case LiveTranslationManager::FolderUse::kRunning:
    case LiveTranslationManager::FolderUse::kSaving:
      break;
  }
  return FailedPrecondition(kDiscardActiveMessage);
}

Status remove_recorded_session_not_in_use(const LiveTranslationManager& manager,
                                          const AppPaths& paths, std::string_view session_id) {
  KAVRO_RETURN_IF_ERROR(check_recording_not_in_use(manager, session_id));
  return remove_recorded_session(paths, session_id);
}

// Checks run in this order: the id's syntax, any active session at all, use of this folder, then
// an existing record. The folder is addressed by its name, so a second discard of a deleted folder
// returns Ok.
Status live_translation_discard_recovery(LiveTranslationManager& manager, const AppPaths& paths,
                                         std::string_view session_id) {
  if (!valid_session_id(session_id)) return InvalidArgument(kInvalidSessionIdMessage);
  if (manager.has_active_session()) return FailedPrecondition(kDiscardActiveMessage);
  KAVRO_RETURN_IF_ERROR(check_recording_not_in_use(manager, session_id));
  KAVRO_ASSIGN_OR_RETURN(bool saved, record_exists(paths, session_id));
  if (saved) return FailedPrecondition(kAlreadySavedMessage);
  KAVRO_ASSIGN_OR_RETURN(fs::path recordings, recordings_dir(paths));
  const fs::path folder = recordings / std::string(session_id);
  std::error_code ec;
  // A missing folder, or one whose type cannot be read, returns Ok. A symlink to a directory
  // passes this check, and remove_inside_recordings then decides.
  if (!fs::is_directory(folder, ec)) return Status::Ok();
  return remove_inside_recordings(recordings, folder);
}

}  // namespace kavro::live
