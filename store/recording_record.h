// store/recording_record.h
// The recording record: one row of the store "local-transcriptions", written
// by live sessions, transcription jobs and the audio editor. Its fields and
// their JSON form, finding a record, adding one, the one locked
// read-modify-write of a record, and the rules its transcript follows: the
// segment order and the transcript text's blocks.
// Free functions and a value type; safe from any thread (changes hold the
// store's lock, see store/record_store.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::store {

inline constexpr char kRecordingStore[] = "local-transcriptions";

// The members every writer sets by name. A member the record does not have
// stays absent; a member stored with another type than its field's (a null
// `durationMs`, a number as `title`) and every other member are kept as
// stored in `others`, so reading and writing a record back changes nothing.
struct RecordingRecord {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> source_path;      // sourcePath
  std::optional<std::string> created_at;       // createdAt
  std::optional<std::string> started_at;       // startedAt
  std::optional<std::string> updated_at;       // updatedAt
  std::optional<std::string> completed_at;     // completedAt
  std::optional<std::string> transcript_text;  // transcriptText
  std::optional<std::string> status;
  std::optional<std::string> progress_phase;  // progressPhase
  std::optional<std::uint64_t> duration_ms;   // durationMs
  std::optional<std::string> engine;
  std::optional<std::string> model_id;  // modelId
  std::optional<std::string> language;
  std::optional<std::string> target_language;  // targetLanguage
  std::optional<std::string> live_session_id;  // liveSessionId
  std::optional<std::string> sync_status;      // syncStatus
  std::optional<std::vector<Json>> segments;
  Json others = Json::object();

  // Absent unless `value` is an object with a string `id`.
  static std::optional<RecordingRecord> from_json(const Json& value);
  Json to_json() const;
  // Sets `key` (one of `others`) to null, as a record stores an unknown value.
  void set_null(const char* key) { others[key] = nullptr; }
};

// The first record in file order whose `id` is `id`.
Result<std::optional<Json>> find_recording(const AppPaths& app, std::string_view id,
                                           const Clock& clock);

// Appends `record` to the store (ids are new: nothing is replaced).
Status add_recording(const AppPaths& app, const Clock& clock, const RecordingRecord& record);

// Replaces the first record with the same `id` in its place, or appends it.
Status save_recording(const AppPaths& app, const RecordingRecord& record);

// The one locked read-modify-write of a record: `change` gets the first
// record in file order whose `id` is `id` and returns whether it changed it;
// the store is written when it did. Absent (nothing written) when no record
// has the id. The answer is the record as stored afterwards.
Result<std::optional<Json>> update_recording(
    const AppPaths& app, const Clock& clock, std::string_view id,
    const std::function<Result<bool>(Json& record)>& change);

// The same over every record at once (for passes over the whole store).
Status update_recordings(const AppPaths& app, const Clock& clock,
                         const std::function<Result<bool>(std::vector<Json>& records)>& change);

// The segment order: by start time, and at the same start the microphone's
// segment before the other party's; otherwise the order is kept (stable).
bool segment_before(std::int64_t start_a, bool mic_a, std::int64_t start_b, bool mic_b);
// The order on segments in their JSON form: `startMs` as a signed 64-bit
// integer (else 0), "mic" as `source`.
void sort_record_segments(std::vector<Json>& segments);

// The transcript text: one block per segment, "<speaker>：", then the
// translation and a line break when there is one, then the text; blocks are
// separated by an empty line. Texts come trimmed.
void append_transcript_block(std::string& transcript, std::string_view speaker,
                             std::string_view translation, std::string_view text);

}  // namespace kavro::store
