// live/session_start.h
// live_translation_start: checks the request and the capture permissions,
// makes the session folder, `session.json` and the frame socket, starts the
// capture program with its readers and watchdogs, publishes the session and
// answers its first snapshot. A start while a session runs answers that
// session's snapshot. Runs to its end on the calling thread (it waits there
// for the permission queries, which run on the blocking pool); two starts at
// once never both go on.
#pragma once

#include "base/json.h"
#include "base/status.h"
#include "live/live_services.h"
#include "live/requests.h"
#include "live/start_permissions.h"

namespace kavro::live {

inline constexpr char kStartRequestInvalid[] = "session id and language pair are required";
inline constexpr char kSessionIdInUse[] = "live translation session id already in use";
inline constexpr char kMicrophonePermissionMissing[] =
    "缺少麦克风权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → "
    "麦克风」中允许 Kavro），然后重新启动 Kavro。";
inline constexpr char kSystemAudioPermissionMissing[] =
    "缺少“屏幕与系统音频录制”权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → "
    "屏幕录制」中允许 Kavro），然后完全退出并重新启动 Kavro。";

// The permission steps (live/start_permissions.h) wait for each request
// at most `services.permission_limit`.
Result<OrderedJson> live_translation_start(LiveServices& services, const StartRequest& request);

// The capture program's arguments after its path: --socket, --out,
// --sources, then --aec (dual channel with the canceller on) and
// --enhance 1 (voice enhancement with --aec).
std::vector<std::string> capture_arguments(const std::string& socket_path,
                                           const std::string& session_dir,
                                           const StartRequest& request, bool aec);

}  // namespace kavro::live
