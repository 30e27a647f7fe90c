// notes/voice_capture.cpp
#include "notes/voice_capture.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/uuid.h"
#include "live/permissions_panes.h"
#include "live/playback_file.h"
#include "notes/note_record.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;

constexpr char kLogTarget[] = "kavro_desk::inspiration_voice";
constexpr char kStopping[] = "stopping";
constexpr char kRecording[] = "recording";
constexpr char kIdle[] = "idle";

using Emit = std::function<void(const OrderedJson&)>;

void emit_error(const Emit& emit, const std::string& message) {
  OrderedJson payload = OrderedJson::object();
  payload["type"] = "error";
  payload["message"] = message;
  if (emit) emit(payload);
}

// The clip's readers: levels from its frames at most every `interval`, and
// the "ready", "resumed" and "error" event lines; standard error goes to the
// log. A capture program that ends on its own leaves the clip "idle" in the
// slot, its files as they are, for a stop or cancel to settle.
// The readers hold the clip, a copy of `emit` and the clock; the slot that
// owns their threads joins them before the services go (close_voice_capture,
// ~VoiceCaptureSlot), and they start no work that would outlive them.
live::CaptureReaders clip_readers(const VoiceServices& s, std::shared_ptr<VoiceCapture> capture) {
  const Emit emit = s.emit;
  const Clock& clock = s.clock;
  const std::chrono::milliseconds interval = s.timings.levels_interval;
  live::CaptureReaders readers;
  readers.event_line = [capture, emit](std::string_view raw) {
    // The child's lines are outside input: read with the depth cap.
    Result<Json> parsed = parse_json(raw);
    if (!parsed.ok() || !parsed->is_object()) return;
    const Json& line = *parsed;
    auto event = line.find("event");
    if (event == line.end() || !event->is_string()) return;
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "ready" || name == "resumed") {
      // A late line after stop or cancel does not revive the clip.
      if (!capture->record_unless_stopping()) return;
      OrderedJson payload = OrderedJson::object();
      payload["type"] = "ready";
      if (emit) emit(payload);
    } else if (name == "error") {
      auto message = line.find("message");
      emit_error(emit, message != line.end() && message->is_string()
                           ? message->get<std::string>()
                           : std::string("audio capture failed"));
    }
  };
  readers.events_ended = [capture, emit] {
    if (!capture->end_unless_stopping()) return;
    logging::log_info(kLogTarget, "Voice clip capture ended unexpectedly: " + capture->capture_id);
    emit_error(emit, kUnexpectedEndMessage);
  };
  readers.frame = [capture, emit, &clock, interval, level_clock = clock.steady_now()](
                      const live::FrameHeader& header, std::vector<uint8_t> pcm) mutable {
    capture->raise_elapsed_ms(live::frame_end_ms(header.start_ms));
    capture->set_level(frame_level(pcm.data(), pcm.size()));
    const auto now = clock.steady_now();
    if (now - level_clock < interval) return;
    level_clock = now;
    OrderedJson payload = OrderedJson::object();
    payload["type"] = "levels";
    payload["level"] = static_cast<double>(capture->level());
    payload["elapsedMs"] = capture->elapsed_ms();
    if (emit) emit(payload);
  };
  readers.frames_failed = [emit](const std::string& why) {
    // Logged too: once the program's end is told, the page shows that alone.
    logging::log_warn(kLogTarget, "The voice clip's audio stream failed: " + why);
    emit_error(emit, why);
  };
  return readers;
}

// Only the microphone and system audio: reading the whole status, the
// calendar's access included, refused a clip on a desktop whose calendar
// service was slow to start or never answered, for a status the clip never
// uses.
Result<live::PermissionStatus> read_status(VoiceServices& s) {
  return live::capture_permissions(s.permissions, s.blocking, s.permission_limit);
}

Status check_permissions(VoiceServices& s) {
  KAVRO_ASSIGN_OR_RETURN(live::PermissionStatus status, read_status(s));
  if (status.microphone != "granted") {
    if (s.request_microphone_access) (void)s.request_microphone_access();
    KAVRO_ASSIGN_OR_RETURN(status, read_status(s));
  }
  if (status.system_audio != "granted") {
    KAVRO_ASSIGN_OR_RETURN(status, s.permissions.request_system_audio_noting(nullptr));
  }
  if (status.microphone != "granted") {
    live::open_privacy_pane_for_refusal(s.open_settings, "microphone");
    return FailedPrecondition(kMicrophoneMessage);
  }
  if (status.system_audio != "granted") {
    live::open_privacy_pane_for_refusal(s.open_settings, "screen");
    return FailedPrecondition(kScreenMessage);
  }
  return Status::Ok();
}

// Waits for an ending child: polls at once, then every `stop_poll`, until it
// exited or `stop_deadline` passed since the wait began (then SIGKILL and
// reap); `done` runs once, after the child is reaped. Each pending poll task
// holds the wait.
struct ChildWait : std::enable_shared_from_this<ChildWait> {
  ChildWait(VoiceServices& s, ChildProcess child, std::function<void()> done)
      : s(s), child(std::move(child)), done(std::move(done)), began(s.clock.steady_now()) {}

  void poll() {
    Result<std::optional<ExitStatus>> ended = child.wait_for(std::chrono::milliseconds(0));
    if (ended.ok() && ended->has_value()) return done();
    if (ended.ok() && s.clock.steady_now() - began < s.timings.stop_deadline) {
      s.timers.post_after(s.timings.stop_poll, [self = shared_from_this()] { self->poll(); });
      return;
    }
    (void)child.kill();
    (void)child.wait();
    done();
  }

  VoiceServices& s;
  ChildProcess child;
  std::function<void()> done;
  const std::chrono::steady_clock::time_point began;
};

// Ends the clip's child (SIGTERM first); `done` runs once it is reaped, or
// at once when the clip holds no child.
void stop_sidecar(VoiceServices& s, VoiceCapture& capture, std::function<void()> done) {
  (void)capture.signal_child(SIGTERM);
  std::optional<ChildProcess> taken = capture.take_child();
  if (!taken) return done();
  std::make_shared<ChildWait>(s, std::move(*taken), std::move(done))->poll();
}

}  // namespace

VoiceCapture::VoiceCapture(std::string capture_id, fs::path out_dir,
                           std::shared_ptr<live::FrameSocket> socket, ChildProcess child)
    : capture_id(std::move(capture_id)),
      out_dir(std::move(out_dir)),
      socket(std::move(socket)),
      child_pid(child.pid()),
      child_(std::move(child)) {}

std::string VoiceCapture::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void VoiceCapture::set_state(std::string state) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}

bool VoiceCapture::record_unless_stopping() {
  std::lock_guard lock(state_mu_);
  if (state_ == kStopping) return false;
  state_ = kRecording;
  return true;
}

bool VoiceCapture::end_unless_stopping() {
  std::lock_guard lock(state_mu_);
  if (state_ == kStopping) return false;
  state_ = kIdle;
  return true;
}

void VoiceCapture::raise_elapsed_ms(uint64_t end_ms) {
  uint64_t seen = elapsed_ms_.load();
  while (seen < end_ms && !elapsed_ms_.compare_exchange_weak(seen, end_ms)) {
  }
}

OrderedJson VoiceCapture::snapshot() const {
  OrderedJson out = OrderedJson::object();
  out["state"] = state();
  out["captureId"] = capture_id;
  out["elapsedMs"] = elapsed_ms();
  out["level"] = static_cast<double>(level());
  return out;
}

Status VoiceCapture::signal_child(int sig) {
  std::lock_guard lock(child_mu_);
  if (!child_) return Status::Ok();
  return child_->signal(sig);
}

std::optional<ChildProcess> VoiceCapture::take_child() {
  std::lock_guard lock(child_mu_);
  std::optional<ChildProcess> out = std::move(child_);
  child_.reset();
  return out;
}

std::shared_ptr<VoiceCapture> VoiceCaptureSlot::current() const {
  std::lock_guard lock(mu_);
  return capture_;
}

std::shared_ptr<VoiceCapture> VoiceCaptureSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(capture_, nullptr);
}

void VoiceCaptureSlot::put(std::shared_ptr<VoiceCapture> capture) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
}

float frame_level(const uint8_t* pcm, size_t bytes) {
  const size_t samples = bytes / 2;
  if (samples == 0) return 0.0f;
  double sum = 0.0;
  for (size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                        (static_cast<uint16_t>(pcm[2 * i + 1]) << 8));
    const double v = s / 32768.0;
    sum += v * v;
  }
  return static_cast<float>(std::min(std::sqrt(sum / static_cast<double>(samples)), 1.0));
}

OrderedJson idle_snapshot() {
  OrderedJson out = OrderedJson::object();
  out["state"] = kIdle;
  out["captureId"] = nullptr;
  out["elapsedMs"] = 0;
  out["level"] = 0;
  return out;
}

Result<OrderedJson> voice_start(VoiceServices& s, VoiceCaptureSlot& slot) {
  // 1-2: no live session; the running clip answers for itself.
  if (s.live_session_active && s.live_session_active()) {
    return FailedPrecondition(kLiveSessionBusyMessage);
  }
  std::lock_guard start(slot.start_lock());
  if (std::shared_ptr<VoiceCapture> running = slot.current()) return running->snapshot();

  // 3: permissions.
  KAVRO_RETURN_IF_ERROR(check_permissions(s));

  // 4: the output folder.
  const std::string capture_id = "capture-" + new_uuid_v4();
  KAVRO_ASSIGN_OR_RETURN(const fs::path content, notes_content_dir(s.paths));
  const fs::path out_dir = content / capture_id;
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return os_error(ec);

  // 5: the private frame socket, bound before the child runs.
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<live::FrameSocket> socket, live::FrameSocket::open("i"));

  // 6: the child; its environment passes through unchanged.
  Result<live::CaptureChild> spawned = live::spawn_capture_program(
      s.paths,
      {"--socket", socket->path().string(), "--out", out_dir.string(), "--sources", "mic"});
  if (!spawned.ok()) {
    socket->close();
    return spawned.status();
  }
  logging::log_info(kLogTarget, "Voice clip capture spawned: " + capture_id);

  // 7-9: into the slot, then its three readers.
  auto capture =
      std::make_shared<VoiceCapture>(capture_id, out_dir, socket, std::move(spawned->child));
  slot.put(capture);
  live::start_capture_readers(slot.readers(), kLogTarget, socket, capture->child_pid,
                              std::move(spawned->out), std::move(spawned->err),
                              clip_readers(s, capture));
  return capture->snapshot();
}

OrderedJson voice_state(const VoiceCaptureSlot& slot) {
  std::shared_ptr<VoiceCapture> capture = slot.current();
  return capture ? capture->snapshot() : idle_snapshot();
}

void voice_stop(VoiceServices& s, VoiceCaptureSlot& slot,
                std::function<void(Result<OrderedJson>)> done) {
  std::shared_ptr<VoiceCapture> capture = slot.take();
  if (!capture) return done(FailedPrecondition(kNoCaptureMessage));
  capture->set_state(kStopping);
  stop_sidecar(s, *capture, [capture, done = std::move(done)] {
    // Also after the capture program ended on its own: whatever its
    // microphone track holds is the clip. A failed stop leaves the folder and
    // what it holds; the page and the program's close cancel a clip whose
    // program ended, which removes it.
    const fs::path mic = capture->out_dir / "mic.wav";
    const fs::path audio = capture->out_dir / "audio.wav";
    // A capture program killed before it closed its track (SIGKILL, a crash)
    // leaves 44 zero bytes where the header goes: answered as it is, the
    // clip, and the note saved from it, would be audio that no player reads.
    // So the header is rebuilt from the track's length first; the samples,
    // which the frames counted in `durationMs` came from, stay as they are,
    // and a track that its program closed whole is not written.
    live::repair_capture_track(capture->out_dir, "mic.wav", kLogTarget);
    std::error_code ec;
    if (fs::exists(mic, ec)) {
      fs::rename(mic, audio, ec);
      if (ec) return done(os_error(ec));
    }
    if (!fs::exists(audio, ec)) return done(FailedPrecondition(kNotSavedMessage));
    OrderedJson answer = OrderedJson::object();
    answer["audioPath"] = path_to_text(audio);
    answer["durationMs"] = capture->elapsed_ms();
    done(std::move(answer));
  });
}

void voice_cancel(VoiceServices& s, VoiceCaptureSlot& slot, std::function<void()> done) {
  std::shared_ptr<VoiceCapture> capture = slot.take();
  if (!capture) return done();
  capture->set_state(kStopping);
  stop_sidecar(s, *capture, [capture, done = std::move(done)] {
    std::error_code ec;
    fs::remove_all(capture->out_dir, ec);
    capture->socket->close();
    done();
  });
}

void close_voice_capture(VoiceServices& s, VoiceCaptureSlot& slot,
                         std::chrono::milliseconds limit) {
  auto cancelled = std::make_shared<std::promise<void>>();
  std::future<void> done = cancelled->get_future();
  voice_cancel(s, slot, [cancelled] { cancelled->set_value(); });
  if (done.wait_for(limit) != std::future_status::ready) {
    logging::log_error(kLogTarget, "The voice clip's capture did not end before exit");
    return;
  }
  slot.readers().join_all();
}

}  // namespace kavro::notes
