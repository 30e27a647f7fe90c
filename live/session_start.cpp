// live/session_start.cpp
#include "live/session_start.h"

#include <memory>

#include "base/ascii_text.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/time_format.h"
#include "live/capture_bridge.h"
#include "live/connections.h"
#include "live/live_events.h"
#include "live/session_folder.h"
#include "live/session_lifecycle.h"
#include "live/start_permissions.h"
#include "store/record_store.h"
#include "store/recording_record.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

// Every track name that marks an id as taken; finding any one of them is enough.
constexpr const char* kTrackFiles[] = {"mic.wav",     "system.wav",     "mic_processed.wav",
                                       "mic_raw.wav", "system_raw.wav", "master.wav"};

// An id names a recording for good: one whose record or tracks exist is
// refused (kSessionIdInUse). Started again under that id, the
// capture program would write its tracks over the saved recording's tracks
// in the same folder, and the new save would replace its record: lost data.
Status check_id_unused(const AppPaths& paths, const fs::path& folder, const std::string& id) {
  // A failed store read is passed on rather than taken as "unused". The record is checked before
  // the tracks.
  Result<std::optional<Json>> record =
      store::get_store_value(paths, store::kRecordingStore, "local:live:" + id);
  if (!record.ok()) return record.status();
  if (record->has_value()) return FailedPrecondition(kSessionIdInUse);
  for (const char* track : kTrackFiles) {
    // With an error_code, fs::exists returns false when the path cannot be examined, so such a
    // track counts as absent.
    std::error_code ec;
    if (fs::exists(folder / track, ec)) return FailedPrecondition(kSessionIdInUse);
  }
  return Status::Ok();
}

// Writes the title as a JSON string, so quotes and control characters are escaped in the log line
// and an empty title shows as "".
std::string quoted(const std::string& text) { return Json(text).dump(); }

}  // namespace

std::vector<std::string> capture_arguments(const std::string& socket_path,
                                           const std::string& session_dir,
                                           const StartRequest& request, bool aec) {
  // For example, a dual-channel request with the canceller on and voice enhancement gives the six
  // base arguments plus "--aec", "--enhance", "1". Enhancement without dual channel adds nothing.
  std::vector<std::string> args = {"--socket",  socket_path, "--out",
                                   session_dir, "--sources", request.sources_argument()};
  const bool aec_added = request.dual_channel && aec;
  if (aec_added) {
    args.push_back("--aec");
    if (request.voice_enhancement) {
      args.push_back("--enhance");
      args.push_back("1");
    }
  }
  return args;
}

Result<OrderedJson> live_translation_start(LiveServices& services, const StartRequest& request) {
  // 1-3: the request itself.
  if (!valid_session_id(request.session_id) || !non_blank(request.source_language) ||
      !non_blank(request.target_language)) {
    return InvalidArgument(kStartRequestInvalid);
  }
  KAVRO_RETURN_IF_ERROR(validate_connections(request.connections));
  const std::string sources = request.sources_argument();
  const std::string title = std::string(trim_ascii_space(request.title));
  logging::log_info(kLogTarget, "Live translation start requested: session=" + request.session_id +
                                    " sources=" + sources + " title=" + quoted(title));
  // 4-7: permissions.
  KAVRO_RETURN_IF_ERROR(check_start_permissions(services, request));

  // 8: one session at a time; the claim keeps a second start out until this
  // one has published or given up.
  if (std::shared_ptr<LiveSession> running = services.manager.claim_or_current()) {
    // Another start while a session runs is answered with that session's snapshot, not an error.
    return running->snapshot().to_json();
  }
  // From here on, every early return releases the claim through this guard. It is disarmed only
  // just before publish, which takes over from the claim.
  struct ClaimGuard {
    LiveTranslationManager& manager;
    bool held = true;
    ~ClaimGuard() {
      if (held) manager.release_claim();
    }
  } claim{services.manager};

  // 9: the folder.
  const AppPaths& paths = services.app.paths();
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, session_folder(paths, request.session_id));
  // The id check comes before the folder is created, so a reused id leaves nothing new on disk.
  KAVRO_RETURN_IF_ERROR(check_id_unused(paths, folder, request.session_id));
  std::error_code ec;
  // An already existing folder is not an error for create_directories.
  fs::create_directories(folder, ec);
  if (ec) return Error(ec.message());

  // 10: the frame socket.
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<FrameSocket> socket, FrameSocket::open("l"));

  // 11: the session.
  SessionInit init;
  init.session_id = request.session_id;
  init.title = title;
  init.started_at = rfc3339_utc_millis(services.clock.wall_now());
  init.started_wall_ms = wall_clock_ms(services.clock.wall_now());
  init.session_dir = folder;
  init.socket_path = socket->path();
  init.source_language = request.source_language;
  init.target_language = request.target_language;
  init.epoch = request.epoch;
  init.wants_mic = request.wants_mic();
  init.dual_channel = request.dual_channel;
  init.voice_enhancement = request.voice_enhancement;
  init.started_steady = services.clock.steady_now();
  auto session = std::make_shared<LiveSession>(std::move(init));

  // 12: session.json, before the capture program writes anything.
  RecoveryManifest manifest{session->session_id,     session->title,
                            request.source_language, request.target_language,
                            session->started_at,     connections_provider(request.connections)};
  // session.json is written in full or not at all, and before the capture program or any
  // connection starts.
  KAVRO_RETURN_IF_ERROR(atomic_write(folder / "session.json", manifest.to_text()));

  // 13: provider connections.
  KAVRO_RETURN_IF_ERROR(
      spawn_connections(connection_deps(services), session, request.epoch, 0, request.connections));

  // 14-16: the capture program.
  const bool aec = aec_enabled();
  // This is the same condition capture_arguments uses to add --enhance, so the warning appears
  // exactly when the flag is left out.
  if (request.voice_enhancement && !(request.dual_channel && aec)) {
    logging::log_warn(kLogTarget,
                      "voice enhancement requested but the canceller is inactive (session=" +
                          session->session_id + " dual_channel=" +
                          (request.dual_channel ? "true" : "false") + "); skipping");
  }
  Result<CaptureChild> child = spawn_capture_program(
      paths, capture_arguments(socket->path().string(), folder.string(), request, aec));
  if (!child.ok()) {
    // If the capture program cannot start, the session's voice side is ended and the socket
    // closed. The guard then releases the claim.
    voice_end(*session);
    socket->close();
    return child.status();
  }
  logging::log_info(kLogTarget, "Live translation capture spawned: session=" + session->session_id +
                                    " socket=" + socket->path().string() + " sources=" + sources +
                                    " aec=" + (aec ? "on" : "off"));

  // 18-19: the child into the session, then its readers.
  const pid_t pid = child->child.pid();
  session->store_child(std::move(child->child));
  start_session_readers(services.manager.threads(), services.app, services.clock, session, socket,
                        pid, std::move(child->out), std::move(child->err));

  // 20-22: published, watched, shown.
  claim.held = false;
  services.manager.publish(session);
  spawn_silence_watchdog(services, session);
  spawn_capture_start_watchdog(services, session);
  services.manager.set_card_feed_target(session);
  emit_snapshot(services.app, *session);
  // 23: the island stands in for a main window that is out of sight.
  const bool main_visible = services.main_window_visible && services.main_window_visible();
  if (main_visible) {
    if (services.ensure_recording_island_window) services.ensure_recording_island_window();
  } else if (services.set_recording_island_visible) {
    services.set_recording_island_visible(true);
  }
  return session->snapshot().to_json();
}

}  // namespace kavro::live
