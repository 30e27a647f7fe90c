// live/start_permissions.h
// The permission steps of a live session's start: the status, the requests
// for what is missing, the status again, and the refusal (with the settings
// opened) when a permission is still missing. They run on the blocking pool;
// the start waits for them on its own thread, and gives up on a part that
// does not answer. Any thread but the blocking pool's.
#pragma once

#include "base/status.h"
#include "live/live_services.h"
#include "live/requests.h"

namespace kavro::live {

// A start whose permission steps wait on the audio server (a server that
// takes connections and never answers) for `permission_limit`; "{}" is the
// limit ("10 s").
inline constexpr char kAudioServerSilent[] =
    "音频服务器（PulseAudio 或 PipeWire）在 {} "
    "内没有应答，录音没有开始。请检查系统的声音服务后重试。";

// Runs the permission steps and waits for them. They read only the
// microphone and system-audio statuses: the calendar's access is neither
// asked for nor waited for. The limit, `services.permission_limit`, is on
// each request's silence, not on the steps as a whole: past it without an
// answer to the request under way, the start answers kAudioServerSilent, and
// the steps still under way end at the next one without asking or opening
// anything more. A machine that is only busy answers every request, late,
// and its start goes on. The wait ends at once when the program is ending.
Status check_start_permissions(LiveServices& services, const StartRequest& request);

}  // namespace kavro::live
