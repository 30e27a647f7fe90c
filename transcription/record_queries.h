// transcription/record_queries.h
// The page's read access to the transcription records (list, one record,
// the media URLs of a record and of one of its tracks), the removal of a
// record with its live session folder, the start-up recovery of records whose
// jobs were cut off, and the `local-transcription-updated` event. Free
// functions over the record store; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/job_context.h"

namespace kavro::transcription {

inline constexpr char kUpdatedEvent[] = "local-transcription-updated";
inline constexpr char kInterrupted[] = "转写被中断，请重试";
inline constexpr char kUnknownRecordingTrack[] = "Unknown recording track";

// Deletes a saved live session's folder by its id (live sessions own it:
// live::remove_recorded_session).
using RemoveSessionFn = std::function<Status(const AppPaths& app, std::string_view session_id)>;
// The URL a media element plays for a record id, an optional track file and
// the record's version (`updatedAt`).
using MediaUrlFn = std::function<Result<std::string>(std::string_view id, std::string_view file,
                                                     std::string_view version)>;

Result<std::vector<Json>> list_records(const AppPaths& app);
Result<std::optional<Json>> get_record(const AppPaths& app, std::string_view id);
// Removes the session folder of a live record first (its failure keeps the
// record), then the record.
Status delete_record(const AppPaths& app, std::string_view id,
                     const RemoveSessionFn& remove_session);
// Null when there is no such record.
Result<Json> record_audio_url(const AppPaths& app, std::string_view id, const MediaUrlFn& url);
// Null when there is no such record; kUnknownRecordingTrack when the record's
// track manifest lists no track with exactly that file name.
Result<Json> record_track_audio_url(const AppPaths& app, std::string_view id, std::string_view file,
                                    const MediaUrlFn& url);

// Marks every record left "queued" or "transcribing" (and every track left
// "transcribing") failed with kInterrupted; writes the store only when
// something changed.
Status fail_interrupted_records(const AppPaths& app, const Clock& clock);

void emit_transcription_update(const EmitFn& emit, const std::string& id, const std::string& title,
                               const std::string& status, const std::optional<std::string>& error);

}  // namespace kavro::transcription
