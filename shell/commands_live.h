// shell/commands_live.h
// The live-session operations the dispatcher's own bodies use: the privacy
// permission query with its time limit, and opening the desktop's settings
// for a permission kind.
//
// Settings addresses on Linux (the cross-desktop "settings://" scheme; a
// settings program without a handler for it leaves the call without effect):
//   "microphone"        -> "settings://sound/input"  (the default source)
//   "calendar"          -> "settings://privacy"
//   anything else,
//   "systemAudio" too   -> "settings://sound/output" (system audio is the
//                          monitor of the default output)
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/task_runner.h"
#include "shell/command_opener.h"
#include "shell/command_permissions.h"

namespace kavro::live_translation {

// Runs the query on `blocking` and waits at most `limit` for it; past the
// limit it fails with "sonotap did not report the permission status within
// <limit>" and leaves the query to end on its own. Blocks the calling thread
// for at most `limit`.
Result<shell::PermissionStatus> live_translation_permissions(shell::PermissionService& service,
                                                             TaskRunner& blocking,
                                                             std::chrono::milliseconds limit);

// The settings address for a permission kind (table above).
std::string privacy_pane_url(std::string_view kind);

// Opens the settings for `kind`; does not wait and never fails.
void live_translation_open_privacy_pane(shell::UrlOpener& opener, std::string_view kind);

}  // namespace kavro::live_translation
