// notes/voice_capture.h
// Voice clips: one microphone recording at a time through the capture
// program (`sonotap --socket S --out D --sources mic`), with its frames read
// from a private socket (only the child's own connection is taken), its
// event lines and its standard error read by the capture client
// (live/capture_client.h) on three threads of the slot's thread group, and
// the page told through "inspiration-voice-event" ("ready",
// "levels" at most every 80 ms, "error"). Stop ends the child (SIGTERM,
// SIGKILL after 8 s), repairs the header of a track its program never closed
// and answers the clip's audio.wav, keeping its folder for the note save;
// cancel ends it and deletes what it wrote. A clip whose capture program
// ended on its own stays in the slot, "idle", until a stop (whatever mic.wav
// holds) or a cancel.
// Threading: the slot, each clip's state and each clip's child sit under
// locks of their own, held only to read, swap or signal; never two at once.
// Start holds a start lock over its whole run so two starts never both start
// a child. Stop's waits go through `timers` on the injected clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/app_paths.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "base/task_runner.h"
#include "base/thread_group.h"
#include "live/capture_client.h"
#include "live/permissions.h"

namespace kavro::notes {

inline constexpr char kVoiceEvent[] = "inspiration-voice-event";
inline constexpr char kLiveSessionBusyMessage[] = "正在录音或实时转写中，请先结束后再记录语音灵感";
inline constexpr char kMicrophoneMessage[] =
    "缺少麦克风权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → 麦克风」中允许 "
    "Kavro），然后重新启动 Kavro。";
inline constexpr char kScreenMessage[] =
    "缺少“屏幕与系统音频录制”权限。请在系统弹出的对话框中点击「允许」（或在「隐私与安全性 → "
    "屏幕录制」中允许 Kavro），然后完全退出并重新启动 Kavro。";
inline constexpr char kUnexpectedEndMessage[] = "音频采集进程意外退出，本次录音未保存。";
inline constexpr char kNoCaptureMessage[] = "no inspiration voice capture";
inline constexpr char kNotSavedMessage[] = "录音未能保存，请重试";

struct VoiceTimings {
  std::chrono::milliseconds levels_interval{80};
  std::chrono::milliseconds stop_poll{50};
  std::chrono::milliseconds stop_deadline{8000};
};

// What the clips use outside themselves; handed in by the composition root.
struct VoiceServices {
  const AppPaths& paths;
  const Clock& clock;
  // Stop's polls of the ending child.
  TaskRunner& timers;
  // Where the permission query runs while start waits at most
  // `permission_limit` for it: start is a synchronous command, and a capture
  // program that never answers would otherwise freeze the window.
  TaskRunner& blocking;
  live::PermissionService& permissions;
  std::chrono::milliseconds permission_limit{10000};
  // The microphone request (its answer is not used); may be empty.
  std::function<int()> request_microphone_access;
  // Opens the desktop's settings for a permission kind; fails, in words, when
  // nothing opened.
  std::function<Status(std::string_view kind)> open_settings;
  // Whether a live session is present.
  std::function<bool()> live_session_active;
  // Sends one "inspiration-voice-event" payload; any thread.
  std::function<void(const OrderedJson&)> emit;
  VoiceTimings timings;
};

// One clip, shared by the slot, the command working on it and its readers.
class VoiceCapture {
 public:
  VoiceCapture(std::string capture_id, std::filesystem::path out_dir,
               std::shared_ptr<live::FrameSocket> socket, ChildProcess child);

  const std::string capture_id;
  const std::filesystem::path out_dir;
  const std::shared_ptr<live::FrameSocket> socket;
  const pid_t child_pid;

  std::string state() const;
  void set_state(std::string state);
  // Capture began: "recording" unless stopping; whether it changed.
  bool record_unless_stopping();
  // The output ended: "idle" unless stopping; whether it changed (the clip
  // then ended on its own).
  bool end_unless_stopping();

  // An atomic maximum; end times never go back.
  void raise_elapsed_ms(uint64_t end_ms);
  uint64_t elapsed_ms() const { return elapsed_ms_.load(); }
  void set_level(float level) { level_.store(level); }
  float level() const { return level_.load(); }

  // {"state", "captureId", "elapsedMs", "level"}.
  OrderedJson snapshot() const;

  Status signal_child(int sig);
  std::optional<ChildProcess> take_child();

 private:
  mutable std::mutex state_mu_;  // guards state_
  std::string state_ = "connecting";
  std::mutex child_mu_;  // guards child_
  std::optional<ChildProcess> child_;
  std::atomic<uint64_t> elapsed_ms_{0};
  std::atomic<float> level_{0.0f};
};

// The one slot of the running clip, owned by the program's services.
class VoiceCaptureSlot {
 public:
  std::shared_ptr<VoiceCapture> current() const;
  std::shared_ptr<VoiceCapture> take();
  void put(std::shared_ptr<VoiceCapture> capture);
  std::mutex& start_lock() { return start_mu_; }
  // The clips' reader threads; each ends with its clip's child.
  ThreadGroup& readers() { return readers_; }

 private:
  mutable std::mutex mu_;  // guards capture_
  std::shared_ptr<VoiceCapture> capture_;
  std::mutex start_mu_;  // one start at a time
  ThreadGroup readers_;
};

// The level of one frame of 320 samples: min(RMS of s / 32768, 1).
float frame_level(const uint8_t* pcm, size_t bytes);

// {"state": "idle", "captureId": null, "elapsedMs": 0, "level": 0}.
OrderedJson idle_snapshot();

// inspiration_voice_start: the new clip's snapshot, or the running one's.
// Blocks while the permission query runs.
Result<OrderedJson> voice_start(VoiceServices& services, VoiceCaptureSlot& slot);
// inspiration_voice_state.
OrderedJson voice_state(const VoiceCaptureSlot& slot);
// inspiration_voice_stop: {"audioPath", "durationMs"}, answered through
// `done` once the child has ended and mic.wav's header is whole (from a
// `timers` task, which does that file work).
void voice_stop(VoiceServices& services, VoiceCaptureSlot& slot,
                std::function<void(Result<OrderedJson>)> done);
// inspiration_voice_cancel: never fails; `done` runs once the child ended
// and the clip's files are gone.
void voice_cancel(VoiceServices& services, VoiceCaptureSlot& slot, std::function<void()> done);
// The program's close: cancels the running clip, when there is one, waits
// (at most `limit`) for its child to end, and joins the readers. The
// runtimes must still run.
void close_voice_capture(VoiceServices& services, VoiceCaptureSlot& slot,
                         std::chrono::milliseconds limit);

}  // namespace kavro::notes
