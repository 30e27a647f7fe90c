// live/saved_record_commands.h
// The page's marks on a saved live recording after it uploaded it:
// live_translation_finalize_local (sync status; when synced, the 16 kHz
// working tracks leave the folder) and live_translation_set_cloud_file_id.
// Synchronous store and file work on the caller's thread; no shared state.
#pragma once

#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/status.h"

namespace kavro::live {

inline constexpr char kLiveRecordNotFoundMessage[] = "live translation record not found";

// Merges syncStatus ("synced"/"pending") and updatedAt into the record; when
// synced, deletes mic.wav, system.wav and mic_processed.wav (each only where
// it is) from a folder that lies inside the recordings folder.
Status live_translation_finalize_local(const AppPaths& paths, const Clock& clock,
                                       std::string_view session_id, bool synced);

// Merges cloudFileId into the record; nothing else changes.
Status live_translation_set_cloud_file_id(const AppPaths& paths, std::string_view session_id,
                                          std::string_view cloud_file_id);

}  // namespace kavro::live
