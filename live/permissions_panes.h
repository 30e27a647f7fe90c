// live/permissions_panes.h
// The permission commands of a live session and the desktop settings they
// open. On Linux the microphone and system audio are a matter of the audio
// server, whose settings open for them, and calendar access one of the
// calendar program, which opens for it (framework/settings_opener.h); the kind
// asked for is passed on: "microphone", "calendar", and "screen" for
// anything else ("systemAudio" too: system audio is the monitor of the
// default output).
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

using SettingsOpenFn = std::function<Status(std::string_view kind)>;

// The kind the settings are opened for: "microphone" and "calendar" as they
// are, "screen" for anything else.
std::string_view privacy_pane_kind(std::string_view kind);
// Opens the settings for `kind` without waiting for them; fails, in words,
// when nothing opened (an empty `open_settings` too).
Status open_privacy_pane(const SettingsOpenFn& open_settings, std::string_view kind);
Status open_privacy_pane(LiveServices& services, std::string_view kind);
// Where something else is the answer (a start refused for a missing
// permission, a request's status): opens the settings and logs a failure to
// do so.
void open_privacy_pane_for_refusal(const SettingsOpenFn& open_settings, std::string_view kind);

// live_translation_permissions: runs the query on `blocking` and waits at
// most `limit`; past it a message that names what the query still waits for
// (permission_wait_message; the query ends on its own later). Its callers (this command and a
// voice clip's start) are synchronous commands on the event loop: without the
// limit, a capture program that hangs (an audio server that takes the
// connection and never answers) would freeze the window, the tray and every
// other command for as long as it hangs, where the user now gets an answer.
// "sonotap did not report the permission status within <limit>" while the
// capture program runs; "the calendar status did not come within <limit>:
// the session bus or the calendar service does not answer" and "the
// microphone status did not come within <limit>: the audio server does not
// answer" after it answered.
std::string permission_wait_message(PermissionWait what, std::chrono::milliseconds limit);
// A limit as these messages tell it: "10 s", or "200 ms" when not whole seconds.
std::string describe_limit(std::chrono::milliseconds limit);
Result<PermissionStatus> live_translation_permissions(PermissionService& service,
                                                      TaskRunner& blocking,
                                                      std::chrono::milliseconds limit);

// live_translation_permissions for a caller that must not be held while it
// waits (the command, on the event loop): the query runs on `blocking`, and
// `answer` receives its status or failure, or, once `limit` has passed on
// `timers` without it, the message of permission_wait_message; exactly
// once, on either runner. A query that a stopping `blocking` drops unstarted
// answers "the permission query was dropped before it ran". `service`
// outlives the query's run on `blocking`.
void ask_permission_status(PermissionService& service, TaskRunner& blocking, TaskRunner& timers,
                           std::chrono::milliseconds limit,
                           std::function<void(Result<PermissionStatus>)> answer);

// capture_permissions: as live_translation_permissions, with the
// microphone and system-audio statuses alone (`calendar` left empty), for a
// voice clip's start, which records and never uses the calendar's access.
Result<PermissionStatus> capture_permissions(PermissionService& service, TaskRunner& blocking,
                                             std::chrono::milliseconds limit);

// live_translation_request_permission by kind: "systemAudio" (the capture
// program's request and its status; the settings open when it is still not
// granted, and a failure to open them is only logged), "microphone" (the
// microphone request, then the status), "calendar" (the calendar request,
// then the status); else "permission kind must be microphone, systemAudio or
// calendar".
Result<PermissionStatus> live_translation_request_permission(
    PermissionService& service, const std::function<int()>& request_microphone_access,
    const SettingsOpenFn& open_settings, std::string_view kind);

// live_translation_audio_devices: always the same empty answer.
OrderedJson live_translation_audio_devices();

}  // namespace kavro::live
