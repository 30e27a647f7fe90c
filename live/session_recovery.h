// live/session_recovery.h
// Sessions cut off by a crash: a folder with a capture track and a readable
// `session.json` but no record. Lists them, saves one through the same
// persist_session as a normal stop, or deletes one. The core never does
// either on its own. The manager's slot is only read (a copy of the running
// id); the listing and the discard run on the caller's thread, the recovery
// itself on services.blocking.
#pragma once

#include <cstdint>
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

inline constexpr char kAlreadySavedMessage[] = "this recording has already been saved";
inline constexpr char kRecoverWhileActiveMessage[] =
    "finish the active live translation before recovering another session";
inline constexpr char kDiscardActiveMessage[] =
    "cannot discard the active live translation session";
inline constexpr char kDeleteWhileReprocessingMessage[] =
    "这份录音正在重新处理，请等处理结束后再删除";
inline constexpr char kManifestMismatchMessage[] = "recovery manifest does not match its directory";

// [{sessionId, title, startedAt}], newest startedAt first (stable).
Result<OrderedJson> live_translation_recoveries(LiveTranslationManager& manager,
                                                const AppPaths& paths);

// The longest of master.wav, mic_processed.wav, mic.wav and system.wav in
// milliseconds; 0 when none holds a frame.
uint64_t recovered_duration_ms(const std::filesystem::path& folder);

// Rebuilds the session from its folder and saves it through `persist`.
// Blocks: call it on the blocking pool.
Result<OrderedJson> recover_session(
    const AppPaths& paths, const Clock& clock, std::string_view session_id,
    const std::function<Result<OrderedJson>(const LiveSession&)>& persist);

// The command: checks here, the recovery on services.blocking; `reply`
// runs once, on that pool or at once for a refusal.
void live_translation_recover(LiveServices& services, const std::string& session_id,
                              std::function<void(Result<OrderedJson>)> reply);

// Refuses the deletion of a recording whose folder is in use:
// kDiscardActiveMessage while its session runs or is being saved,
// kDeleteWhileReprocessingMessage while it is being re-processed.
Status check_recording_not_in_use(const LiveTranslationManager& manager,
                                  std::string_view session_id);

// Deletes a saved recording's session folder (remove_recorded_session), unless
// check_recording_not_in_use refuses.
Status remove_recorded_session_not_in_use(const LiveTranslationManager& manager,
                                          const AppPaths& paths, std::string_view session_id);

// Deletes an unsaved session's folder (never the recordings folder, its
// parent, or anything a link leads to outside it).
Status live_translation_discard_recovery(LiveTranslationManager& manager, const AppPaths& paths,
                                         std::string_view session_id);

}  // namespace kavro::live
