// live/session_files.h
// Reading back what a session folder holds in JSON: its `session.json`
// manifest and its `segments.json` list. Strict readers with the writer's key
// rules; a failure names the key or the parser's cause. Pure functions over
// text (and one whole-file read); any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "live/live_types.h"
#include "live/session_folder.h"

namespace kavro::live {

// The five required text keys, `provider` absent or null meaning none;
// other keys ignored; a key given twice or a missing one makes it unreadable.
Result<RecoveryManifest> parse_recovery_manifest(std::string_view text);
// The whole file: the system's text when it cannot be read.
Result<RecoveryManifest> read_recovery_manifest(const std::filesystem::path& path);

// One segment: `id`, `sessionId`, `epoch`, `source`, `recognizedText`,
// `translatedText`, `startMs` and `isFinal` required; the optional keys may
// be absent or null; the two final flags read as false.
Result<LiveSegment> decode_live_segment(const Json& value);
// A JSON array of segments; fails as a whole.
Result<std::vector<LiveSegment>> parse_segments(std::string_view text);

}  // namespace kavro::live
