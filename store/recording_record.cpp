// store/recording_record.cpp
#include "store/recording_record.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "store/record_store.h"

namespace kavro::store {
namespace {

using TextField = std::optional<std::string> RecordingRecord::*;

// The string members and their fields.
constexpr std::pair<const char*, TextField> kTextFields[] = {
    {"title", &RecordingRecord::title},
    {"sourcePath", &RecordingRecord::source_path},
    {"createdAt", &RecordingRecord::created_at},
    {"startedAt", &RecordingRecord::started_at},
    {"updatedAt", &RecordingRecord::updated_at},
    {"completedAt", &RecordingRecord::completed_at},
    {"transcriptText", &RecordingRecord::transcript_text},
    {"status", &RecordingRecord::status},
    {"progressPhase", &RecordingRecord::progress_phase},
    {"engine", &RecordingRecord::engine},
    {"modelId", &RecordingRecord::model_id},
    {"language", &RecordingRecord::language},
    {"targetLanguage", &RecordingRecord::target_language},
    {"liveSessionId", &RecordingRecord::live_session_id},
    {"syncStatus", &RecordingRecord::sync_status},
};

// True only when `id` is a string equal to `id`; a record whose `id` is a number or missing never
// matches, so `find_recording` and `update_recording` never see it.
bool has_record_id(const Json& record, std::string_view id) {
  const Json* value = json_member(record, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

// Reads `startMs` as a signed 64-bit start. A missing member, a string such as "5" or a
// floating-point number all count as 0.
std::int64_t segment_start(const Json& segment) {
  const Json* s = json_member(segment, "startMs");
  if (s == nullptr) return 0;
  // An unsigned value above the int64 maximum becomes 0 rather than wrapping to a negative start.
  if (s->is_number_unsigned()) {
    const std::uint64_t u = s->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(u);
  }
  if (s->is_number_integer()) return s->get<std::int64_t>();
  return 0;
}

// Only the exact string "mic" counts as the microphone; a missing or non-string `source` counts as
// the other party.
bool is_mic_segment(const Json& segment) {
  const Json* s = json_member(segment, "source");
  return s != nullptr && s->is_string() && s->get_ref<const std::string&>() == "mic";
}

}  // namespace

std::optional<RecordingRecord> RecordingRecord::from_json(const Json& value) {
  const Json* id = json_member(value, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  RecordingRecord r;
  r.id = id->get<std::string>();
  // Each member goes to a typed field only when its JSON type fits: strings for the text fields,
  // unsigned numbers for `durationMs`, arrays for `segments`. Anything else, such as "title":7 or
  // "durationMs":-5, stays in `others` unchanged, so `to_json` gives it back as read.
  for (const auto& [key, member] : value.items()) {
    if (key == "id") continue;
    bool typed = false;
    for (const auto& [name, field] : kTextFields) {
      if (key == name && member.is_string()) {
        r.*field = member.get<std::string>();
        typed = true;
      }
    }
    if (key == "durationMs" && member.is_number_unsigned()) {
      r.duration_ms = member.get<std::uint64_t>();
      typed = true;
    } else if (key == "segments" && member.is_array()) {
      r.segments = member.get<std::vector<Json>>();
      typed = true;
    }
    if (!typed) r.others[key] = member;
  }
  return r;
}

Json RecordingRecord::to_json() const {
  // Starts from `others` so unknown and mistyped members survive. Typed fields are assigned
  // afterwards, so a field that is set overrides a member of the same name in `others`.
  Json out = others.is_object() ? others : Json::object();
  out["id"] = id;
  for (const auto& [name, field] : kTextFields) {
    if (this->*field) out[name] = *(this->*field);
  }
  if (duration_ms) out["durationMs"] = *duration_ms;
  // An empty vector still writes "segments":[]; only an absent vector leaves the member out.
  if (segments) {
    Json list = Json::array();
    for (const Json& s : *segments) list.push_back(s);
    out["segments"] = std::move(list);
  }
  return out;
}

// Returns a copy of the first matching record from the shared read of the store file, or an empty
// optional when no record matches.
Result<std::optional<Json>> find_recording(const AppPaths& app, std::string_view id,
                                           const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path, local_store_path(app, kRecordingStore));
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> records,
                         read_shared(path, clock));
  for (const Json& r : *records) {
    if (has_record_id(r, id)) return std::optional<Json>(r);
  }
  return std::optional<Json>();
}

// Ids are not checked, so appending a duplicate id keeps both records. After that, find and update
// reach only the first one.
Status add_recording(const AppPaths& app, const Clock& clock, const RecordingRecord& record) {
  return update_recordings(app, clock, [&](std::vector<Json>& records) -> Result<bool> {
    records.push_back(record.to_json());
    return true;
  });
}

// Unlike the other writers this takes no clock and goes through `save_store_value`; its result
// value is dropped and only the status is returned.
Status save_recording(const AppPaths& app, const RecordingRecord& record) {
  return save_store_value(app, kRecordingStore, record.to_json()).status();
}

Result<std::optional<Json>> update_recording(
    const AppPaths& app, const Clock& clock, std::string_view id,
    const std::function<Result<bool>(Json& record)>& change) {
  std::optional<Json> after;
  KAVRO_RETURN_IF_ERROR(
      update_recordings(app, clock, [&](std::vector<Json>& records) -> Result<bool> {
        for (Json& r : records) {
          if (!has_record_id(r, id)) continue;
          // On success, even with false, `after` takes the record as changed. The Result is passed
          // on unchanged, so the store's write decision follows `change`.
          Result<bool> changed = change(r);
          if (changed.ok()) after = r;
          return changed;
        }
        // No record has the id: returning false writes nothing and leaves `after` empty.
        return false;
      }));
  return after;
}

Status update_recordings(const AppPaths& app, const Clock& clock,
                         const std::function<Result<bool>(std::vector<Json>& records)>& change) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path, local_store_path(app, kRecordingStore));
  return modify_store(path, clock, change);
}

// Same start and same source compares false both ways, so such segments are equivalent. For
// example, (100, mic) before (100, system) is true, but (100, mic) against (100, mic) is false.
bool segment_before(std::int64_t start_a, bool mic_a, std::int64_t start_b, bool mic_b) {
  if (start_a != start_b) return start_a < start_b;
  return mic_a && !mic_b;
}

// The sort must be stable because the comparator treats segments with the same start and source as
// equal, and their input order must survive.
void sort_record_segments(std::vector<Json>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const Json& a, const Json& b) {
    return segment_before(segment_start(a), is_mic_segment(a), segment_start(b), is_mic_segment(b));
  });
}

void append_transcript_block(std::string& transcript, std::string_view speaker,
                             std::string_view translation, std::string_view text) {
  // The blank-line separator goes only between blocks, so the first block has none. The speaker is
  // followed by a fullwidth colon, and an empty translation adds no line.
  if (!transcript.empty()) transcript += "\n\n";
  transcript += speaker;
  transcript += "：";
  if (!translation.empty()) {
    transcript += translation;
    transcript += '\n';
  }
  transcript += text;
}

}  // namespace kavro::store
