// live/saved_record_commands.cpp
#include "live/saved_record_commands.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/os_error.h"
#include "live/recorded_session_removal.h"
#include "live/requests.h"
#include "live/session_folder.h"
#include "live/session_save.h"
#include "store/record_store.h"

namespace kavro::live {

namespace fs = std::filesystem;

// Sets the record's sync status and time. A pending record stops there. A synced one then has its
// three audio files deleted, but only when the session folder resolves to a direct child of the
// recordings folder.
Status live_translation_finalize_local(const AppPaths& paths, const Clock& clock,
                                       std::string_view session_id, bool synced) {
  const Json patch{{"syncStatus", synced ? "synced" : "pending"}, {"updatedAt", store::now(clock)}};
  KAVRO_ASSIGN_OR_RETURN(
      std::optional<Json> updated,
      store::update_store_value(paths, store::kRecordingStore, live_record_id(session_id), patch));
  if (!updated) return NotFound(kLiveRecordNotFoundMessage);
  if (!synced) return Status::Ok();
  // The id is checked only here, before any path is built from it. The store update above keys the
  // record through live_record_id.
  if (!valid_session_id(session_id)) return InvalidArgument(kInvalidSessionIdMessage);
  KAVRO_ASSIGN_OR_RETURN(fs::path recordings, recordings_dir(paths));
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, session_folder(paths, session_id));
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  // canonical fails on a missing folder.
  if (ec) return Status::Ok();  // no folder: nothing to delete
  const fs::path real_base = fs::canonical(recordings, ec);
  // canonical resolves links, so a folder that is a link elsewhere fails the parent check.
  if (ec || real_folder.parent_path() != real_base) {
    return FailedPrecondition(kOutsideRecordingsMessage);
  }
  for (const char* name : {"mic.wav", "system.wav", "mic_processed.wav"}) {
    // A missing file is not an error for std::filesystem::remove, so files already gone do not
    // stop the loop.
    fs::remove(real_folder / name, ec);  // a link is removed as a link
    if (ec) return os_error(ec);
  }
  return Status::Ok();
}

Status live_translation_set_cloud_file_id(const AppPaths& paths, std::string_view session_id,
                                          std::string_view cloud_file_id) {
  KAVRO_ASSIGN_OR_RETURN(
      std::optional<Json> updated,
      store::update_store_value(paths, store::kRecordingStore, live_record_id(session_id),
                                Json{{"cloudFileId", cloud_file_id}}));
  // Only the cloudFileId member is patched; a missing record is NotFound.
  if (!updated) return NotFound(kLiveRecordNotFoundMessage);
  return Status::Ok();
}

}  // namespace kavro::live
