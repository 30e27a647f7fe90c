// transcription/record_queries.cpp
#include "transcription/record_queries.h"

#include "base/json.h"
#include "base/log.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"
#include "transcription/transcription_record.h"

namespace kavro::transcription {
namespace {

// A missing or non-string status is false. An empty b compares a only, so a status of "" can never
// match through b.
bool status_is(const Json& obj, std::string_view a, std::string_view b = {}) {
  const Json* s = json_member(obj, "status");
  if (s == nullptr || !s->is_string()) return false;
  const std::string& v = s->get_ref<const std::string&>();
  return v == a || (!b.empty() && v == b);
}

}  // namespace

Result<std::vector<Json>> list_records(const AppPaths& app) {
  return store::list_store(app, store::kRecordingStore);
}

Result<std::optional<Json>> get_record(const AppPaths& app, std::string_view id) {
  return store::get_store_value(app, store::kRecordingStore, id);
}

// A missing record still goes to remove_store_value. A non-string liveSessionId is ignored. A
// string one with no remove_session callback, or a failing callback, returns before the record is
// removed.
Status delete_record(const AppPaths& app, std::string_view id,
                     const RemoveSessionFn& remove_session) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, store::kRecordingStore, id));
  if (record) {
    const Json* session = json_member(*record, "liveSessionId");
    if (session != nullptr && session->is_string()) {
      if (!remove_session) return Error("live sessions are not available in this build");
      KAVRO_RETURN_IF_ERROR(remove_session(app, session->get<std::string>()));
    }
  }
  return store::remove_store_value(app, store::kRecordingStore, id);
}

// The whole recording is asked for with an empty file. A missing updatedAt becomes an empty
// version.
Result<Json> record_audio_url(const AppPaths& app, std::string_view id, const MediaUrlFn& url) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, store::kRecordingStore, id));
  if (!record) return Json(nullptr);
  KAVRO_ASSIGN_OR_RETURN(std::string u, url(id, "", text_or(*record, "updatedAt", "")));
  return Json(u);
}

// The file name must equal a track's file exactly (case counts). A missing manifest, a missing
// tracks member or a non-array tracks counts as no such track. url is called only after a match.
Result<Json> record_track_audio_url(const AppPaths& app, std::string_view id, std::string_view file,
                                    const MediaUrlFn& url) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, store::kRecordingStore, id));
  if (!record) return Json(nullptr);
  const Json* manifest = json_member(*record, "trackManifest");
  const Json* tracks = manifest ? json_member(*manifest, "tracks") : nullptr;
  bool found = false;
  if (tracks != nullptr && tracks->is_array()) {
    for (const Json& t : *tracks) {
      const Json* f = json_member(t, "file");
      if (f != nullptr && f->is_string() && f->get_ref<const std::string&>() == file) {
        found = true;
        break;
      }
    }
  }
  if (!found) return Error(kUnknownRecordingTrack);
  KAVRO_ASSIGN_OR_RETURN(std::string u, url(id, file, text_or(*record, "updatedAt", "")));
  return Json(u);
}

// One stamp for every record touched in this pass. The store is written only when the lambda
// answers true.
Status fail_interrupted_records(const AppPaths& app, const Clock& clock) {
  const std::string stamp = store::now(clock);
  return store::update_recordings(app, clock, [&](std::vector<Json>& records) -> Result<bool> {
    bool changed = false;
    for (Json& record : records) {
      // Non-object entries are skipped untouched.
      if (!record.is_object()) continue;
      bool touched = false;
      // Both updatedAt and completedAt take the stamp, and progressPhase follows status to failed.
      if (status_is(record, "queued", "transcribing")) {
        record["status"] = "failed";
        record["progressPhase"] = "failed";
        record["error"] = kInterrupted;
        record["updatedAt"] = stamp;
        record["completedAt"] = stamp;
        touched = true;
      }
      // A track retry cut off by the end of the program.
      if (Json* statuses = record.contains("trackStatuses") ? &record["trackStatuses"] : nullptr;
          statuses != nullptr && statuses->is_object()) {
        // The whole entry is replaced, so its other fields are dropped. Only updatedAt is stamped
        // here; completedAt is left alone.
        for (auto& [label, entry] : statuses->items()) {
          if (status_is(entry, "transcribing")) {
            entry = Json{{"status", "failed"}, {"error", kInterrupted}};
            record["updatedAt"] = stamp;
            touched = true;
          }
        }
      }
      // One warning per touched record, with "?" for a missing id or title.
      if (touched) {
        changed = true;
        logging::log_warn(kSttLogTarget, "[stt] 启动时标记中断的转写记录：" +
                                             text_or(record, "id", "?") + "（" +
                                             text_or(record, "title", "?") + "）");
      }
    }
    return changed;
  });
}

// Nothing is sent without a sink. An absent error goes out as null.
void emit_transcription_update(const EmitFn& emit, const std::string& id, const std::string& title,
                               const std::string& status, const std::optional<std::string>& error) {
  if (!emit) return;
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id;
  payload["title"] = title;
  payload["status"] = status;
  payload["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  emit(kUpdatedEvent, payload);
}

}  // namespace kavro::transcription
