// transcription/transcription_jobs.cpp
#include "transcription/transcription_jobs.h"

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "base/path_text.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"
#include "transcription/record_queries.h"
#include "transcription/single_track.h"
#include "transcription/transcription_record.h"

namespace kavro::transcription {
namespace fs = std::filesystem;
namespace {

// Fills `at` with the clock's wall time when asked and returns the text stamp that store::now
// makes from the same clock; the two come from separate calls, so `at` serves the elapsed-time
// arithmetic while the text goes into the record.
std::string now_text(const JobContext& ctx, std::chrono::system_clock::time_point* at = nullptr) {
  const auto t = ctx.clock->wall_now();
  if (at) *at = t;
  return store::now(*ctx.clock);
}

// Milliseconds since the epoch, so two instants subtract directly: a start at 1767225600000 and an
// end at 1767225600250 give 250.
int64_t millis_of(const std::chrono::system_clock::time_point& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// True only when `status` is the string "completed"; an entry without a status, or with a
// non-string one, counts as not completed, as does {"status":"transcribing"}.
bool is_completed(const Json& entry) {
  const Json* s = json_member(entry, "status");
  return s != nullptr && s->is_string() && s->get<std::string>() == "completed";
}

// The shape that both the single-file run and the dual-track run return, so that transcribe_record
// writes one patch; `track_statuses` is set only by the dual run, which is why a single-file
// record gets no trackStatuses key.
struct RunOutcome {
  std::vector<Json> segments;
  std::string transcript;
  std::optional<uint64_t> duration_ms;
  std::optional<Json> track_statuses;
};

}  // namespace

// Looks up mic_processed and then system_processed by id, resolving each `file` against the folder
// of sourcePath; any missing entry, non-string file or absent file makes the whole answer none, so
// a record runs both tracks in mic, system order or falls back to its single source file. Other
// ids such as "mic_raw" are never looked at.
std::optional<std::vector<TrackFile>> dual_track_files(const Json& record) {
  const Json* manifest = json_member(record, "trackManifest");
  const Json* tracks = manifest ? json_member(*manifest, "tracks") : nullptr;
  const Json* source = json_member(record, "sourcePath");
  if (tracks == nullptr || !tracks->is_array() || source == nullptr || !source->is_string()) {
    return std::nullopt;
  }
  const fs::path folder = fs::path(source->get<std::string>()).parent_path();
  // A bare sourcePath such as "x.wav" has an empty parent, so such a record never takes the dual
  // path.
  if (folder.empty()) return std::nullopt;
  std::vector<TrackFile> out;
  for (const auto& [track_id, label] :
       {std::pair{"mic_processed", "mic"}, std::pair{"system_processed", "system"}}) {
    const Json* found = nullptr;
    // When two entries share an id, the first one wins.
    for (const Json& t : *tracks) {
      const Json* id = json_member(t, "id");
      if (id != nullptr && id->is_string() && id->get<std::string>() == track_id) {
        found = &t;
        break;
      }
    }
    const Json* file = found ? json_member(*found, "file") : nullptr;
    if (file == nullptr || !file->is_string()) return std::nullopt;
    fs::path path = folder / file->get<std::string>();
    std::error_code ec;
    // An error while checking existence counts as absent.
    if (!fs::exists(path, ec)) return std::nullopt;
    out.push_back({label, path});
  }
  return out;
}

// Runs the tracks one after another; a failing track is recorded as failed with its error and the
// loop moves on, so one bad track still gives a successful outcome built from the other track's
// segments.
Result<DualOutcome> transcribe_dual_tracks(const JobContext& ctx, const Json& record,
                                           const std::vector<TrackFile>& tracks) {
  DualOutcome out;
  out.track_statuses = Json::object();
  std::optional<std::string> last_error;
  bool any_ok = false;
  for (const TrackFile& track : tracks) {
    Result<TrackOutcome> r = transcribe_single_track(ctx, record, utf8_lossy(track.path.native()));
    // Checked after every engine run and before its result is used, so a program end drops the
    // outcome without recording partial statuses.
    if (ctx.program_ending()) return Cancelled(stt::kProgramEnding);
    if (!r.ok()) {
      out.track_statuses[track.label] = Json{{"status", "failed"}, {"error", r.error()}};
      last_error = r.error();
      continue;
    }
    any_ok = true;
    // Tags the track's segments with its label before they are pooled, so the merged list can tell
    // the tracks apart and a later track retry can replace only its own segments.
    label_track_segments(r->segments, track.label);
    for (Json& s : r->segments) out.segments.push_back(std::move(s));
    out.track_statuses[track.label] = Json{{"status", "completed"}};
    // A later track overwrites the duration, so when both tracks succeed the system track's
    // duration stands.
    if (r->duration_ms) out.duration_ms = r->duration_ms;
  }
  // Fails only when no track succeeded, with the last track's error; an empty track list falls
  // back to the generic message.
  if (!any_ok) return Error(last_error.value_or("转录失败"));
  // Segments from two tracks are sorted after pooling and the transcript is built from that order,
  // unlike the single-file path, which keeps the engine's order.
  sort_segments(out.segments);
  out.transcript = transcript_of(out.segments);
  return out;
}

// Marks the record transcribing and emits an update before any engine runs, then writes a failed
// or completed patch through update_store_value, which changes only the patch's keys of the stored
// record; on program end it returns Cancelled and leaves the record transcribing.
Result<Json> transcribe_record(const JobContext& ctx, const Json& record) {
  const Json* id_value = json_member(record, "id");
  if (id_value == nullptr || !id_value->is_string()) return Error("Record id is required");
  const std::string id = id_value->get<std::string>();
  // The engine that runs, not the record's `engine`: a live-session record
  // names its live provider there (an editor record "funasr") while the job
  // runs the local engine configured for it, and the log named the wrong one.
  std::string engine = text_or(record, "engine", "unknown");
  std::string model = text_or(record, "modelId", "unknown");
  // When track_engine fails, the log keeps the record's own names; the same failure then comes
  // back from the run itself.
  if (Result<TrackEngine> running = track_engine(ctx, record); running.ok()) {
    engine = running->engine_id;
    model = running->model_id;
  }
  const std::string title = text_or(record, "title", "unknown");
  const AppPaths& app = ctx.stt.app;

  std::chrono::system_clock::time_point started_at;
  const std::string start = now_text(ctx, &started_at);
  // A store error aborts before the engine runs; the returned record itself is not needed here.
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> started,
                         store::update_store_value(app, store::kRecordingStore, id,
                                                   Json{{"status", "transcribing"},
                                                        {"progressPhase", "transcribing"},
                                                        {"startedAt", start},
                                                        {"updatedAt", start},
                                                        {"error", nullptr}}));
  (void)started;
  emit_transcription_update(ctx.emit, id, title, "transcribing", std::nullopt);
  logging::log_info(kSttLogTarget, "[stt] 转写开始：" + title + "（engine=" + engine +
                                       " model=" + model + " id=" + id + "）");

  // Both track files present selects the dual run; otherwise a string sourcePath is required, and
  // its absence fails before any engine starts.
  Result<RunOutcome> run = [&]() -> Result<RunOutcome> {
    if (std::optional<std::vector<TrackFile>> tracks = dual_track_files(record)) {
      KAVRO_ASSIGN_OR_RETURN(DualOutcome dual, transcribe_dual_tracks(ctx, record, *tracks));
      return RunOutcome{std::move(dual.segments), std::move(dual.transcript), dual.duration_ms,
                        std::move(dual.track_statuses)};
    }
    const Json* source = json_member(record, "sourcePath");
    if (source == nullptr || !source->is_string()) return Error("Source path is required");
    KAVRO_ASSIGN_OR_RETURN(TrackOutcome one,
                           transcribe_single_track(ctx, record, source->get<std::string>()));
    // The engine's own text: speaker names live in the segments only, so a
    // later naming of a speaker leaves no stale name in the text.
    return RunOutcome{std::move(one.segments), std::move(one.text), one.duration_ms, std::nullopt};
  }();
  // The program is ending: leave the record for the next start's recovery.
  if (ctx.program_ending()) return Cancelled(stt::kProgramEnding);

  // The result of the failure write is ignored so that the engine's own error is what the caller
  // gets; completedAt and updatedAt share one stamp.
  if (!run.ok()) {
    const std::string error = run.error();
    logging::log_error(kSttLogTarget,
                       "[stt] 转写失败：" + title + "（engine=" + engine + "，" + error + "）");
    const std::string stamp = now_text(ctx);
    (void)store::update_store_value(app, store::kRecordingStore, id,
                                    Json{{"status", "failed"},
                                         {"progressPhase", "failed"},
                                         {"error", error},
                                         {"updatedAt", stamp},
                                         {"completedAt", stamp}});
    emit_transcription_update(ctx.emit, id, title, "failed", error);
    return run.status();
  }
  std::chrono::system_clock::time_point ended_at;
  const std::string end = now_text(ctx, &ended_at);
  // Wall-clock difference between the start and end reads; it stays 0 when the clock does not
  // move.
  const int64_t elapsed = millis_of(ended_at) - millis_of(started_at);
  logging::log_info(kSttLogTarget,
                    "[stt] 转写完成：" + title + "（耗时 " + std::to_string(elapsed) + "ms，" +
                        std::to_string(run->segments.size()) + " 段，id=" + id + "）");
  Json patch = Json{{"transcriptText", run->transcript},
                    {"segments", Json(run->segments)},
                    {"status", "completed"},
                    {"progressPhase", "completed"},
                    {"completedAt", end},
                    {"updatedAt", end},
                    {"elapsedMs", elapsed},
                    {"error", nullptr}};
  // Written only when known, so an unknown duration leaves any stored durationMs in place.
  if (run->duration_ms) patch["durationMs"] = *run->duration_ms;
  if (run->track_statuses) patch["trackStatuses"] = *run->track_statuses;
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> merged,
                         store::update_store_value(app, store::kRecordingStore, id, patch));
  // The record was removed while the engine ran.
  if (!merged) return Error(kRecordDisappeared);
  emit_transcription_update(ctx.emit, id, title, "completed", std::nullopt);
  return *merged;
}

// Exact, case-sensitive match: "Mic" or a number give none, which callers take as a whole-record
// retry.
std::optional<std::string> retry_track_label(const Json& options) {
  const Json* track = json_member(options, "track");
  if (track == nullptr || !track->is_string()) return std::nullopt;
  const std::string t = track->get<std::string>();
  if (t == "mic" || t == "system") return t;
  return std::nullopt;
}

// Clears the transcript and segments, sets queued and saves the whole record; keys not named here,
// such as updatedAt and trackStatuses, keep their stored values.
Result<Json> prepare_whole_retry(const JobContext& ctx, const std::string& id) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> found,
                         store::get_store_value(ctx.stt.app, store::kRecordingStore, id));
  if (!found) return Error(kRecordNotFound);
  Json record = std::move(*found);
  if (!record.is_object()) return Error(kNotAnObject);
  record["transcriptText"] = "";
  record["segments"] = Json::array();
  record["status"] = "queued";
  record["progressPhase"] = "queued";
  record["error"] = nullptr;
  KAVRO_ASSIGN_OR_RETURN(Json saved,
                         store::save_store_value(ctx.stt.app, store::kRecordingStore, record));
  return saved;
}

// The track lookup and the status change happen inside update_recording's callback, on the record
// as stored; an error returned there comes back through KAVRO_ASSIGN_OR_RETURN, and the chosen
// track is carried out of the callback in `track`.
Result<TrackRetry> prepare_track_retry(const JobContext& ctx, const std::string& id,
                                       const std::string& label) {
  const AppPaths& app = ctx.stt.app;
  std::optional<TrackFile> track;
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::update_recording(app, *ctx.clock, id, [&](Json& r) -> Result<bool> {
                           std::optional<std::vector<TrackFile>> tracks = dual_track_files(r);
                           if (!tracks) return Error(kNoRetryTracks);
                           for (const TrackFile& t : *tracks) {
                             if (t.label == label) track = t;
                           }
                           if (!track) return Error(kUnknownTrack);
                           // Keeps the other track's status; a trackStatuses that is not an object
                           // is replaced with a fresh one.
                           Json statuses =
                               json_member(r, "trackStatuses") && r["trackStatuses"].is_object()
                                   ? r["trackStatuses"]
                                   : Json::object();
                           statuses[label] = Json{{"status", "transcribing"}};
                           r["trackStatuses"] = statuses;
                           r["updatedAt"] = now_text(ctx);
                           r["error"] = nullptr;
                           return true;
                         }));
  if (!record) return Error(kRecordNotFound);
  // Dereferencing `track` relies on the callback having run and found the label, since otherwise
  // it returned an error.
  return TrackRetry{*record, *track};
}

namespace {

// Merges a track retry's outcome into the record as stored now, writing only
// this retry's keys.
void merge_track_outcome(const JobContext& ctx, Json& record, const std::string& label,
                         Result<TrackOutcome>& outcome) {
  // A trackStatuses that is not an object starts fresh here too.
  Json statuses = record.contains("trackStatuses") && record["trackStatuses"].is_object()
                      ? record["trackStatuses"]
                      : Json::object();
  // On failure the segments are left untouched, so the track's earlier segments stay; the record
  // turns failed only when no track is completed, so a failed system retry beside a completed mic
  // track keeps the record completed.
  if (!outcome.ok()) {
    statuses[label] = Json{{"status", "failed"}, {"error", outcome.error()}};
    bool any_completed = false;
    for (const auto& [k, v] : statuses.items()) any_completed = any_completed || is_completed(v);
    if (!any_completed) {
      record["status"] = "failed";
      record["progressPhase"] = "failed";
    }
    record["trackStatuses"] = statuses;
    record["error"] = outcome.error();
    record["updatedAt"] = now_text(ctx);
    return;
  }
  // On success this track's segments are replaced: every stored segment whose source equals the
  // label is dropped, the fresh ones are appended, and the whole list is re-sorted.
  std::vector<Json> fresh = std::move(outcome->segments);
  label_track_segments(fresh, label);
  // Segments that are not an array count as none.
  std::vector<Json> merged;
  if (record.contains("segments") && record["segments"].is_array()) {
    for (const Json& s : record["segments"]) {
      const Json* src = json_member(s, "source");
      // Segments without a string source are kept, whichever track they came from.
      if (src != nullptr && src->is_string() && src->get<std::string>() == label) continue;
      merged.push_back(s);
    }
  }
  for (Json& s : fresh) merged.push_back(std::move(s));
  sort_segments(merged);
  record["segments"] = merged;
  if (outcome->duration_ms) record["durationMs"] = *outcome->duration_ms;
  statuses[label] = Json{{"status", "completed"}};
  // The record becomes completed, with a completedAt, only when every listed track is completed;
  // while any track is still failed or transcribing, the record keeps its earlier status.
  bool all_completed = true;
  for (const auto& [k, v] : statuses.items()) all_completed = all_completed && is_completed(v);
  const std::string stamp = now_text(ctx);
  if (all_completed) {
    record["status"] = "completed";
    record["progressPhase"] = "completed";
    record["completedAt"] = stamp;
  }
  record["trackStatuses"] = statuses;
  record["updatedAt"] = stamp;
  // Rebuilt from the merged segments, so the text follows the speaker labels of both tracks.
  record["transcriptText"] = transcript_of(merged);
}

}  // namespace

// The engine runs on a snapshot read first; the merge is a separate update_recording on the record
// as stored at that moment, so keys written by others in the meantime survive, and a program end
// returns before anything is written.
Result<Json> retry_track(const JobContext& ctx, const std::string& id, const std::string& label,
                         const fs::path& track_path) {
  const AppPaths& app = ctx.stt.app;
  // The engine runs on the record as the retry found it.
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> snapshot,
                         store::get_store_value(app, store::kRecordingStore, id));
  if (!snapshot) return Error(kRecordNotFound);
  Result<TrackOutcome> outcome =
      transcribe_single_track(ctx, *snapshot, utf8_lossy(track_path.native()));
  if (ctx.program_ending()) return Cancelled(stt::kProgramEnding);

  // Merge into the record as it is stored now, writing only this retry's keys.
  Result<std::optional<Json>> written =
      store::update_recording(app, *ctx.clock, id, [&](Json& r) -> Result<bool> {
        merge_track_outcome(ctx, r, label, outcome);
        return true;
      });
  // A failed run is answered with its own failure, whether or not it was kept.
  if (!outcome.ok()) return outcome.status();
  // On success, a failed merge write is what the caller gets.
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> stored, std::move(written));
  if (!stored) return Error(kRecordDisappeared);
  return *stored;
}

}  // namespace kavro::transcription
