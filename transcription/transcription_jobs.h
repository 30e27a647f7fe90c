// transcription/transcription_jobs.h
// The life of a transcription job: the whole-record job (queued ->
// transcribing -> completed or failed, with update events and log lines), its
// dual-track run over the processed microphone and system tracks of a
// dual-channel recording, and the retry of one track merged into the stored
// record. Each job runs on its own thread (see job_registry.h) and blocks it
// while the engines run; records are changed only through the record store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "transcription/job_context.h"

namespace kavro::transcription {

inline constexpr char kNoRetryTracks[] = "这份录音没有保留可重试的音轨";
inline constexpr char kUnknownTrack[] = "未知音轨";
inline constexpr char kRecordNotFound[] = "Local transcription not found";
inline constexpr char kRecordDisappeared[] = "Local transcription record disappeared";
inline constexpr char kNotAnObject[] = "Stored record must be an object";

struct TrackFile {
  std::string label;  // "mic" or "system"
  std::filesystem::path path;
};

// The record's processed mic and system track files when both are listed in
// its `trackManifest` and exist beside `sourcePath`; else none.
std::optional<std::vector<TrackFile>> dual_track_files(const Json& record);

struct DualOutcome {
  std::vector<Json> segments;
  std::string transcript;
  Json track_statuses;
  std::optional<uint64_t> duration_ms;
};
Result<DualOutcome> transcribe_dual_tracks(const JobContext& ctx, const Json& record,
                                           const std::vector<TrackFile>& tracks);

// The whole-record job; answers the record as stored after it.
Result<Json> transcribe_record(const JobContext& ctx, const Json& record);

// Transcribes one track again and merges it into the record as it is stored
// now; answers the record as saved.
Result<Json> retry_track(const JobContext& ctx, const std::string& id, const std::string& label,
                         const std::filesystem::path& track_path);

// The preparing halves of the retry command: a whole-record retry resets the
// record to queued and answers it; a track retry marks the track
// `transcribing` and answers the record with the track file to run.
Result<Json> prepare_whole_retry(const JobContext& ctx, const std::string& id);
struct TrackRetry {
  Json record;
  TrackFile track;
};
Result<TrackRetry> prepare_track_retry(const JobContext& ctx, const std::string& id,
                                       const std::string& label);

// The track a retry's options ask for: "mic" or "system", else none (whole).
std::optional<std::string> retry_track_label(const Json& options);

}  // namespace kavro::transcription
