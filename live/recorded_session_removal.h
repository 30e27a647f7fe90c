// live/recorded_session_removal.h
// Deletes a live recording's session folder, and never anything else: the id
// must pass the session-id rule, and the folder's canonical path (symbolic
// links followed) must lie strictly inside the canonical recordings folder.
// Also called when a transcription record that names a live session is
// deleted. Blocking file work on the caller's thread; no shared state.
//
//   KAVRO_RETURN_IF_ERROR(live::remove_recorded_session(app.paths(), session_id));
#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::live {

inline constexpr char kOutsideRecordingsMessage[] =
    "refusing to delete a path outside the recordings directory";

// Removes <recordings folder>/<session_id> with everything in it. Succeeds
// without doing anything when the folder does not exist. Fails with
// "invalid live translation session id", the folder resolver's message,
// kOutsideRecordingsMessage, or the system's text of a failed deletion.
Status remove_recorded_session(const AppPaths& paths, std::string_view session_id);

// The same check and deletion for a folder already resolved inside
// `recordings`: `target` is deleted only when its canonical path lies
// strictly inside the canonical `recordings`.
Status remove_inside_recordings(const std::filesystem::path& recordings,
                                const std::filesystem::path& target);

}  // namespace kavro::live
