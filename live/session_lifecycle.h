// live/session_lifecycle.h
// The life of a running session after its start: pause, resume and
// language change, stop and the finalising that follows it, the two capture
// watchdogs, and the recording card's live feed.
// Threading: the commands run on the asynchronous runtime; delays go
// through services.timers and child waits and saving through
// services.blocking, so nothing here sleeps on a worker. The manager's slot
// is locked only to take a reference or to empty it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/json.h"
#include "base/status.h"
#include "live/live_services.h"
#include "live/requests.h"

namespace kavro::live {

using Reply = std::function<void(Result<OrderedJson>)>;

// live_translation_state: the current session's snapshot, or the idle one.
OrderedJson live_translation_state(LiveTranslationManager& manager);

// Answers 3.1 s after the pause with a fresh snapshot; its "paused" state
// event goes out at once.
void live_translation_pause(LiveServices& services, Reply reply);
Result<OrderedJson> live_translation_resume(LiveServices& services, const ResumeRequest& request);
Result<OrderedJson> live_translation_set_mode(LiveServices& services,
                                              const SetModeRequest& request);
// Answers null at once; finalising goes on in the background.
Result<OrderedJson> live_translation_stop(LiveServices& services);

// The program's close: stops the running session, when there is one, as
// live_translation_stop does, and waits until it and every session stopped
// before and still being finalised have been saved or have failed to save
// (at most `limit` in all, on services.timers), so that a quit during a
// recording or its save keeps the recording. The runtimes must still run.
// Answers whether a session was stopped.
bool close_live_session(LiveServices& services, std::chrono::milliseconds limit);

// Waits for the child (8 s, then SIGKILL), ends the streams, waits 1.5 s for
// the last results, saves, sets "idle" and tells the page: the idle state
// event, then "completed" or the save error. For a session the manager took
// for saving: it counts as being finalised (LiveTranslationManager::finalising)
// until all that has run.
void finalize_session(LiveServices& services, std::shared_ptr<LiveSession> session);

// The two watchdogs of a started session (the silence one only when the
// microphone is wanted). Neither is cancelled; each ends by itself.
void spawn_silence_watchdog(LiveServices& services, std::shared_ptr<LiveSession> session);
void spawn_capture_start_watchdog(LiveServices& services, std::shared_ptr<LiveSession> session);
// Fails a session whose capture never reported "ready": out of the slot,
// "failed", the error event; its capture program is stopped and reaped
// (the folder stays for recovery).
void fail_capture_start(LiveServices& services, const std::shared_ptr<LiveSession>& session,
                        const std::string& message);

inline constexpr char kCaptureStartTimeoutMessage[] =
    "启动录音超时：音频设备没有响应。请检查系统声音设置或插拔音频设备后重试。";

// The recording card's decoded live audio into the feed target: 320-sample
// frames as microphone audio at `time_ms`, and the level of all samples as
// the microphone level. False when no session is the target.
bool feed_recording_card_pcm(LiveTranslationManager& manager, std::span<const int16_t> samples,
                             uint64_t time_ms);

}  // namespace kavro::live
