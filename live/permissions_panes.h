// live/permissions_panes.h
// The permission commands of a live session and the desktop settings they
// open. Settings addresses on Linux (the cross-desktop "settings://" scheme;
// a desktop without a handler for it leaves the call without effect):
//   "microphone"        -> "settings://sound/input"  (the default source)
//   "calendar"          -> "settings://privacy"
//   anything else,
//   "systemAudio" too   -> "settings://sound/output" (system audio is the
//                          monitor of the default output)
// Any thread; the queries block while the capture program runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/task_runner.h"
#include "live/live_services.h"
#include "live/permissions.h"

namespace kavro::live {

std::string privacy_pane_url(std::string_view kind);
// Opens the settings for `kind`; does not wait and never fails.
void open_privacy_pane(const std::function<void(const std::string&)>& open_url,
                       std::string_view kind);
void open_privacy_pane(LiveServices& services, std::string_view kind);

// live_translation_permissions: runs the query on `blocking` and waits at
// most `limit`; past it "sonotap did not report the permission status within
// <limit>" (the query ends on its own later).
Result<PermissionStatus> live_translation_permissions(PermissionService& service,
                                                      TaskRunner& blocking,
                                                      std::chrono::milliseconds limit);

// live_translation_request_permission by kind: "systemAudio" (the capture
// program's request; the settings open when it is still not granted),
// "microphone" (the microphone request, then the status), "calendar" (the
// calendar request, then the status); else "permission kind must be microphone, systemAudio or
// calendar".
Result<PermissionStatus> live_translation_request_permission(
    PermissionService& service, const std::function<int()>& request_microphone_access,
    const std::function<void(const std::string&)>& open_url, std::string_view kind);

// live_translation_audio_devices: always the same empty answer.
OrderedJson live_translation_audio_devices();

}  // namespace kavro::live
