// live/session_save.h
// Turns a stopped (or recovered) session into its durable results: the
// playback file, `transcript.json` and `timeline.jsonl` in its folder, and
// the transcription record "local:live:<id>" in "local-transcriptions".
// This is the only writer of live-session records, so every key is fixed
// here. persist_session blocks (file and store work): call it on the
// blocking pool. It takes the session's locks only to copy values.
//
//   SaveServices save{app.paths(), clock, media_url};
//   Result<CompletedSession> done = persist_session(save, session);
//   if (done.ok()) app.emit(..., done->to_json());
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "live/live_session.h"
#include "live/live_types.h"
#include "store/recording_record.h"

namespace kavro::live {

inline constexpr char kLiveRecordPrefix[] = "local:live:";
inline constexpr char kDefaultLiveTitle[] = "实时翻译";

struct SaveServices {
  const AppPaths& paths;
  const Clock& clock;
  // The loopback address a media element plays for a record id; nothing
  // when the media endpoint is not running (then the `local-media` form).
  std::function<std::optional<std::string>(std::string_view record_id)> media_url;
};

// What the page receives when a session was saved.
struct CompletedSession {
  std::string session_id;
  std::string record_id;
  std::string started_at;
  std::string playback_path;
  std::string playback_url;
  std::string transcript_path;
  uint64_t duration_ms = 0;
  std::vector<LiveSegment> segments;
  bool auto_stopped_silence = false;
  std::optional<Json> tracks;  // the record's trackManifest when one was read
  bool aec_degraded = false;

  // Keys in declared order; `tracks` only when read, `aecDegraded` only when true.
  OrderedJson to_json() const;
};

// "local:live:" + id.
std::string live_record_id(std::string_view session_id);
// "local-media://localhost/" + the percent-encoded record id.
std::string local_media_url(std::string_view record_id);

// (`engine`, `modelId`) for the session's provider id.
std::pair<std::string, std::string> engine_labels(const std::optional<std::string>& provider);

// The segments that are saved: no echoes, no blank recognitions, sorted
// (stable) by start, the microphone first at equal starts.
std::vector<LiveSegment> saved_segments(std::vector<LiveSegment> segments);
// "本机：<translation>\n<text>" blocks joined by "\n\n".
std::string transcript_text(const std::vector<LiveSegment>& segments);
// Sorted keys, two-space indent, no final newline. Fails with the JSON
// writer's message for text it cannot print.
Result<std::string> transcript_json_text(const std::string& session_id,
                                         const std::string& source_language,
                                         const std::string& target_language, uint64_t duration_ms,
                                         const std::vector<LiveSegment>& segments);
// One compact segment per line, each ending in a line feed.
Result<std::string> timeline_text(const std::vector<LiveSegment>& segments);
// aecDegraded of a manifest's JSON: intervals present, or engine "none".
bool aec_degraded(const Json& manifest);

Result<CompletedSession> persist_session(const SaveServices& services, const LiveSession& session);

}  // namespace kavro::live
