// live/session_reprocess.h
// Two operations on saved live recordings: discarding one for good (record,
// then folder) and re-running the dual-channel processing from the raw
// tracks that `sonotap --process` reads. Re-processing never risks what the
// recording has: the capture program is found first, the processed tracks
// and the manifest are moved aside and come back when the run fails, and
// the old copies go only after the record is updated.
// Threading: the discard runs on the caller's thread; run_reprocess blocks
// (up to 300 s for the child) and runs on the blocking pool. The manager's
// slot is only read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "live/live_manager.h"
#include "live/live_services.h"

namespace kavro::live {

inline constexpr char kNoRawTracksMessage[] = "这份录音没有保留原始音轨，无法重新处理";
inline constexpr char kReprocessFailedMessage[] = "重新处理失败：原始音轨无法完成回声消除";
inline constexpr char kReprocessActiveMessage[] =
    "cannot reprocess the active live translation session";
inline constexpr char kRecordingNotFoundMessage[] = "recording not found";
inline constexpr char kNoPlaybackPathMessage[] = "recording has no playback path";

// Removes the record "local:live:<id>", then the session folder.
Status live_translation_discard(LiveTranslationManager& manager, const AppPaths& paths,
                                std::string_view session_id);

struct ReprocessOptions {
  bool aec = true;  // adds --aec
  std::chrono::milliseconds child_deadline{300000};
};

// Re-runs the processing in `folder` and refreshes the record: the updated
// record as read back, or the first failure (the folder as it was).
Result<Json> run_reprocess(const AppPaths& paths, const Clock& clock,
                           const std::filesystem::path& folder, const std::string& record_id,
                           const ReprocessOptions& options);

// The command: checks here, the work on services.blocking.
void live_translation_reprocess(LiveServices& services, const std::string& session_id,
                                std::function<void(Result<OrderedJson>)> reply);

}  // namespace kavro::live
