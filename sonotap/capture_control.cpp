// sonotap/capture_control.cpp
#include "sonotap/capture_control.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "sonotap/core/aec_processor.h"
#include "sonotap/core/track_manifest.h"

namespace kavro::sonotap {
namespace {

// Runs one capture session across the main loop, a task queue and an audio worker. set_up makes
// the recognition sinks and WAV tracks for the chosen sources, and run installs the timers and
// signal handlers and posts the first start onto tasks_. Input buffers then pass through route,
// either to the dual-channel processor, collected per delivery and pushed by hand_on_delivered, or
// to one legacy sink per captured source. pause, resume, restart and shutdown check and set atomic
// flags, then post their input stops and starts onto tasks_ so these run one after another.
// finish, posted back to the main loop, closes everything and quits with 0 or 3.
constexpr const char* kDeviceChangedReason = "Default microphone changed; restarting capture.";
constexpr const char* kUnexpectedStopPrefix = "ScreenCaptureKit stopped unexpectedly: ";
constexpr const char* kStartFailedPrefix = "音频采集启动失败：";
constexpr const char* kFilesUnavailablePrefix = "recording files unavailable: ";

// Builds the body of the "paused" and "stopped" events: the event name plus the clock's elapsed
// milliseconds.
OrderedJson elapsed_event(const char* name, uint64_t elapsed_ms) {
  OrderedJson e;
  e["event"] = name;
  e["elapsedMs"] = elapsed_ms;
  return e;
}

// Each write's status goes to the shared failures record, so a failed write does not stop the
// stream; it turns into the exit-3 error at the finish. The lambda holds a raw writer pointer and
// a reference to failures, so both must outlive the processor's callbacks.
DualChannelProcessor::PcmCallback to_writer(WavWriter* writer, TrackFailures& failures) {
  return [writer, &failures](uint64_t ms, std::span<const int16_t> samples) {
    failures.note(writer->write(samples, ms));
  };
}

// The processor's callbacks run on the sinks' worker: the sink works at once.
DualChannelProcessor::PcmCallback to_sink(RecognitionSink* sink) {
  return [sink](uint64_t ms, std::span<const int16_t> samples) { sink->consume_now(samples, ms); };
}

}  // namespace

CaptureControl::CaptureControl(CaptureOptions options, std::unique_ptr<LocalSocketWriter> socket,
                               AudioInput& input, PermissionProvider& permissions,
                               SleepPrevention& awake, EventWriter& events, MainLoop& loop,
                               const Clock& clock)
    : options_(std::move(options)),
      input_(input),
      permissions_(permissions),
      awake_(awake),
      events_(events),
      loop_(loop),
      socket_(std::move(socket)),
      outbox_(*socket_, events_),
      clock_(clock) {
  // A raw level that enhancement_from_raw rejects becomes kOff rather than failing construction.
  const Enhancement level =
      AecProcessor::enhancement_from_raw(options_.enhancement_level).value_or(Enhancement::kOff);
  // Made here rather than in set_up, so set_up can install its callbacks; its work runs on
  // audio_worker_.
  processor_ =
      std::make_unique<DualChannelProcessor>(options_.sources.aec_enabled, level, audio_worker_);
}

CaptureControl::~CaptureControl() {
  // The input is stopped first, so no input callback reaches route or hand_on_delivered while
  // members are destroyed. The timers exist only if run was called, hence the checks.
  input_.stop();
  if (level_timer_) level_timer_->cancel();
  if (parent_timer_) parent_timer_->cancel();
}

Status CaptureControl::set_up() {
  const SourceSelection& s = options_.sources;
  const std::filesystem::path& dir = options_.output_dir;
  // KAVRO_ASSIGN_OR_RETURN returns from set_up at the first track that cannot be created, so the
  // tracks after it are never made.
  auto create = [&](const char* name, uint32_t rate, uint16_t channels) {
    return WavWriter::create(dir / name, rate, channels);
  };
  // The 16 kHz tracks the recognition reads, then the 48 kHz ones.
  KAVRO_ASSIGN_OR_RETURN(auto mic16,
                         create(s.dual_channel ? "mic_processed.wav" : "mic.wav", 16000, 1));
  // In dual-channel mode the processor feeds the sinks on the worker and
  // flushes their frames once per hand-off; the single-source sinks send each
  // frame as it is made.
  FrameOutbox* outbox = s.dual_channel ? &outbox_ : nullptr;
  // Index 0 is the microphone and 1 the system audio, the same indices route gives levels_ and the
  // legacy sinks. Both recognition sinks are made in every mode, and finish closes both.
  mic_recognition_ = std::make_unique<RecognitionSink>(0, *socket_, std::move(mic16), events_,
                                                       failures_, audio_worker_, outbox);
  KAVRO_ASSIGN_OR_RETURN(auto system16, create("system.wav", 16000, 1));
  system_recognition_ = std::make_unique<RecognitionSink>(1, *socket_, std::move(system16), events_,
                                                          failures_, audio_worker_, outbox);
  if (s.dual_channel) {
    // Dual channel adds three 48 kHz tracks: the raw microphone is mono, the raw system audio and
    // the master are stereo.
    KAVRO_ASSIGN_OR_RETURN(mic_raw_wav_, create("mic_raw.wav", 48000, 1));
    KAVRO_ASSIGN_OR_RETURN(system_raw_wav_, create("system_raw.wav", 48000, 2));
    KAVRO_ASSIGN_OR_RETURN(master_wav_, create("master.wav", 48000, 2));
    // on_batch_done flushes the outbox once per processor hand-off, so both sinks' frames of that
    // hand-off go out in one write.
    processor_->set_callbacks({
        .on_raw_mic = to_writer(mic_raw_wav_.get(), failures_),
        .on_raw_system = to_writer(system_raw_wav_.get(), failures_),
        .on_mic_processed_16k = to_sink(mic_recognition_.get()),
        .on_system_16k = to_sink(system_recognition_.get()),
        .on_master_48k = to_writer(master_wav_.get(), failures_),
        .on_batch_done = [this] { outbox_.flush(); },
    });
  } else {
    // Without dual channel, read_sources leaves exactly one source captured, so the master is mono
    // for the microphone and stereo for system audio.
    KAVRO_ASSIGN_OR_RETURN(
        master_wav_, create("master.wav", 48000, static_cast<uint16_t>(s.capture_mic ? 1 : 2)));
    // Only the captured source gets a legacy sink; route drops buffers for a source whose sink
    // pointer is null.
    if (s.capture_mic) {
      legacy_mic_sink_ =
          std::make_unique<LegacySink>(0, *mic_recognition_, master_wav_.get(), failures_);
    }
    if (s.capture_system) {
      legacy_system_sink_ =
          std::make_unique<LegacySink>(1, *system_recognition_, master_wav_.get(), failures_);
    }
  }
  return Status::Ok();
}

int CaptureControl::run() {
  {
    std::lock_guard lock(device_mu_);
    // Read before the device timer starts, so the first device tick restarts only on a real change
    // of the default microphone.
    last_microphone_id_ = current_microphone_id();
  }
  level_timer_ = std::make_unique<RepeatingTimer>("app.kavro.capture.levels", kLevelPeriod,
                                                  [this] { level_tick(); });
  // If the loop cannot add the timer, capture runs without following device changes; device_timer_
  // stays empty and shutdown skips its cancel.
  if (auto timer = loop_.add_timer(kDevicePeriod, kDevicePeriod, [this] { device_tick(); });
      timer.ok()) {
    device_timer_ = *timer;
  }
  loop_.on_signal(SIGUSR1, [this] { pause(); });
  loop_.on_signal(SIGUSR2, [this] { resume(); });
  // Recorded before the parent timer starts, because parent_check compares against it.
  original_parent_ = ::getppid();
  parent_timer_ = std::make_unique<RepeatingTimer>("app.kavro.capture.parent", kParentPeriod,
                                                   [this] { parent_check(); });
  loop_.on_signal(SIGTERM, [this] { shutdown(); });
  loop_.on_signal(SIGINT, [this] { shutdown(); });
  // The first start runs on the task queue; run returns the code finish passes to loop_.quit.
  tasks_.post([this] { start_capture("ready"); });
  return loop_.run();
}

std::optional<std::string> CaptureControl::current_microphone_id() {
  std::optional<MicrophoneDevice> device = input_.default_microphone();
  // No default microphone gives nullopt, and device_tick compares optionals, so a microphone
  // appearing or disappearing also counts as a change.
  if (!device) return std::nullopt;
  return device->id;
}

void CaptureControl::route(AudioSource source, double first_sample_seconds,
                           std::span<const float> samples) {
  // Buffers that come after a stop was asked for are still kept: the input
  // captured them before it was stopped, and the finish closes the tracks
  // only after the input has stopped. Dropping them from the stop on lost
  // every buffer not yet handed on when the stop came, which on a machine
  // starved of CPU at that moment was all of a short recording (a stream's
  // first buffers are held until their time stamps settle, and handed on
  // as it stops).
  const bool mic = source == AudioSource::kMicrophone;
  // Each source has its own timeline and lock, because start_capture's begin_run on tasks_ can
  // overlap with buffers arriving on the input's threads.
  TimelineBox& box = mic ? mic_timeline_ : system_timeline_;
  std::optional<int64_t> position;
  {
    std::lock_guard lock(box.mu);
    position = box.timeline.position(first_sample_seconds);
  }
  // A buffer the timeline gives no position is dropped entirely, the level meter included.
  if (!position) return;
  levels_.record(mic ? 0 : 1, samples);
  // Copied because the span is only valid during the input's callback.
  std::vector<float> copy(samples.begin(), samples.end());
  if (options_.sources.dual_channel) {
    std::lock_guard lock(delivered_mu_);
    // After hand_on_delivered swaps it out, delivered_ is a fresh empty vector, so this reserves
    // again on each delivery's first buffer.
    if (delivered_.empty()) delivered_.reserve(4);
    // Held until on_delivered, so the processor gets one wake-up's buffers in a single push.
    delivered_.push_back({mic, *position, std::move(copy)});
    return;
  }
  LegacySink* sink = mic ? legacy_mic_sink_.get() : legacy_system_sink_.get();
  if (sink) sink->consume(std::move(copy), *position);
}

void CaptureControl::hand_on_delivered() {
  std::vector<DualChannelProcessor::InputBuffer> buffers;
  {
    std::lock_guard lock(delivered_mu_);
    // Swapped under the lock and pushed outside it, so route can keep appending while the
    // processor takes the batch; an empty batch is pushed as it is.
    buffers.swap(delivered_);
  }
  processor_->push_buffers(std::move(buffers));
}

void CaptureControl::stop_input() {
  input_.stop();
  // An input stopped between a buffer and its on_delivered leaves it here.
  hand_on_delivered();
}

void CaptureControl::start_capture(const std::string& event) {
  // A pause that came after this start was asked for reports itself.
  if (shutting_down_ || paused_) return;
  // Both timelines begin the run from the same processor base and grid-aligned host anchor, so
  // microphone and system positions share one origin.
  const int64_t base = processor_->prepare_for_restart();
  const double anchor = host_now_on_sample_grid();
  for (TimelineBox* box : {&mic_timeline_, &system_timeline_}) {
    std::lock_guard lock(box->mu);
    box->timeline.begin_run(base, anchor);
  }
  AudioInputCallbacks callbacks;
  callbacks.on_audio = [this](AudioSource source, double t, std::span<const float> samples) {
    route(source, t, samples);
  };
  callbacks.on_delivered = [this] { hand_on_delivered(); };
  // Arrives on an input thread; posting it moves restart, and its flag checks, onto the main loop.
  callbacks.on_unexpected_stop = [this](const std::string& description) {
    loop_.post([this, description] { restart(kUnexpectedStopPrefix + description); });
  };
  const InputRequest request{options_.sources.capture_mic, options_.sources.capture_system};
  // On failure no start event is sent and nothing is retried here; capture stays stopped until a
  // later restart or resume starts it again.
  if (Status started = input_.start(request, std::move(callbacks)); !started.ok()) {
    report_start_failure(started);
    return;
  }
  events_.emit(start_event(event));
}

void CaptureControl::report_start_failure(const Status& failure) {
  // Only the permissions of the captured sources matter: on Linux no stream is
  // shared between them.
  const PermissionStates states = permissions_.states();
  // Checked in a fixed order: system audio permission, then microphone, then the generic prefix
  // with the start status's own text.
  if (options_.sources.capture_system && !states.system_audio) {
    events_.emit(error_event(kSystemAudioPermissionMessage));
  } else if (options_.sources.capture_mic && states.microphone != PermissionState::kGranted) {
    events_.emit(error_event(kMicrophonePermissionMessage));
  } else {
    events_.emit(error_event(kStartFailedPrefix + failure.message()));
  }
}

OrderedJson CaptureControl::start_event(const std::string& name) {
  const SourceSelection& s = options_.sources;
  OrderedJson e;
  e["event"] = name;
  const PermissionStates states = permissions_.states();
  // True only for kGranted; any other microphone state reports false.
  e["microphone"] = states.microphone == PermissionState::kGranted;
  e["systemAudio"] = states.system_audio;
  e["dualChannel"] = s.dual_channel;
  e["microphoneApi"] = s.mic_via_core_audio ? "coreaudio" : "screencapturekit";
  e["aec"] = s.aec_enabled;
  e["enhancement"] = static_cast<int32_t>(options_.enhancement_level);
  // Active only with a nonzero level and echo cancellation on, which read_sources allows only in
  // dual channel.
  e["enhancementActive"] = options_.enhancement_level != 0 && s.aec_enabled;
  std::optional<std::string> id;
  {
    std::lock_guard lock(device_mu_);
    // The id is copied under the lock and looked up outside it, so device_mu_ is not held during
    // the input query.
    id = last_microphone_id_;
  }
  // Both device fields are null when no id was known or the id no longer resolves to a device.
  std::optional<MicrophoneDevice> device = id ? input_.find_microphone(*id) : std::nullopt;
  e["microphoneCaptureDeviceID"] = device ? OrderedJson(*id) : OrderedJson(nullptr);
  e["microphoneCaptureDeviceName"] = device ? OrderedJson(device->name) : OrderedJson(nullptr);
  return e;
}

void CaptureControl::pause() {
  // Repeated pauses and pauses during shutdown are ignored.
  if (paused_ || shutting_down_) return;
  paused_ = true;
  // Sleep prevention and the clock stop at once on the main thread; "paused" is emitted only after
  // the queued input stop, with the frozen elapsed time.
  awake_.end();
  clock_.pause();
  tasks_.post([this] {
    stop_input();
    events_.emit(elapsed_event("paused", clock_.elapsed_ms()));
  });
}

void CaptureControl::resume() {
  if (!paused_ || shutting_down_) return;
  paused_ = false;
  awake_.begin();
  clock_.resume();
  // start_capture checks paused_ again, so a pause arriving before this task runs cancels the
  // start.
  tasks_.post([this] { start_capture("resumed"); });
}

void CaptureControl::restart(const std::string& reason) {
  // Refused while paused or stopping; a second request while one is pending is dropped, for
  // example a device change during an unexpected-stop restart.
  if (paused_ || shutting_down_ || restarting_) return;
  restarting_ = true;
  OrderedJson e;
  e["event"] = "diagnostic";
  e["message"] = reason;
  events_.emit(e);
  tasks_.post([this] {
    stop_input();
    // The sleep runs on the task queue, so every later start or stop waits behind it for
    // kRestartDelay (250 ms).
    std::this_thread::sleep_for(kRestartDelay);
    {
      // Read again so the next "ready" names the current device and device_tick does not fire a
      // second time for the same change.
      std::optional<std::string> current = current_microphone_id();
      std::lock_guard lock(device_mu_);
      last_microphone_id_ = std::move(current);
    }
    // Cleared before the start, so restarts requested from here on are accepted.
    restarting_ = false;
    start_capture("ready");
  });
}

void CaptureControl::shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  awake_.end();
  // Both timers exist here: shutdown is reached only from handlers and the parent check that run
  // installs after making them.
  level_timer_->cancel();
  if (device_timer_) loop_.cancel_timer(*device_timer_);
  parent_timer_->cancel();
  // The stop goes behind any pending start or stop on tasks_, and finish is posted back to the
  // main loop only after it has run.
  tasks_.post([this] {
    stop_input();
    loop_.post([this] { finish(); });
  });
}

void CaptureControl::finish() {
  // The input is already stopped; this call hands on anything delivered after the queued stop.
  stop_input();
  // Flushed before any sink closes, so the processor's last outputs reach the sinks and tracks.
  processor_->flush();
  // The single-source sinks go first: each hands its decimator's remainder to
  // its recognition sink and closes it, so the last frame is the padded one.
  if (legacy_mic_sink_) legacy_mic_sink_->close();
  if (legacy_system_sink_) legacy_system_sink_->close();
  // Every track that was created is closed, so each has a valid header.
  mic_recognition_->close();
  system_recognition_->close();
  // The raw tracks are null outside dual channel; the master exists in both modes.
  for (WavWriter* w : {mic_raw_wav_.get(), system_raw_wav_.get(), master_wav_.get()}) {
    if (w) failures_.note(w->close());
  }
  if (options_.sources.dual_channel) {
    const std::string engine = processor_->aec_active() ? AecProcessor::engine_id() : "none";
    std::vector<std::pair<uint64_t, uint64_t>> degraded;
    for (const DegradedInterval& d : processor_->snapshot_degraded_intervals()) {
      degraded.emplace_back(d.start_ms, d.end_ms);
    }
    // A failed manifest write counts like a failed track write and leads to exit 3.
    failures_.note(
        TrackManifest::dual_channel(engine, std::move(degraded)).write_to(options_.output_dir));
  }
  socket_->close();
  // The sleep locks were let go at the stop; "stopped" tells that they are.
  awake_.settle();
  // Only the first failure is reported; in that case the exit code is 3 and "stopped" is not sent.
  if (std::optional<Status> failure = failures_.first()) {
    events_.emit(error_event(kFilesUnavailablePrefix + failure->message()));
    loop_.quit(3);
    return;
  }
  events_.emit(elapsed_event("stopped", clock_.elapsed_ms()));
  loop_.quit(0);
}

void CaptureControl::level_tick() {
  const auto [mic, system] = levels_.take();
  OrderedJson e;
  e["event"] = "levels";
  e["mic"] = json_float(mic);
  e["system"] = json_float(system);
  e["elapsedMs"] = clock_.elapsed_ms();
  events_.emit(e);
}

void CaptureControl::device_tick() {
  std::optional<std::string> current = current_microphone_id();
  {
    std::lock_guard lock(device_mu_);
    // On a change the new id is stored before restart, so a refused restart, for example while
    // paused, does not fire again on the next tick.
    if (current == last_microphone_id_) return;
    last_microphone_id_ = current;
  }
  restart(kDeviceChangedReason);
}

void CaptureControl::parent_check() {
  const pid_t parent = ::getppid();
  // A parent pid of 1 counts as gone. A pid different from the one recorded in run also counts,
  // unless the recorded one was 1.
  const bool gone = parent == 1 || (original_parent_ != 1 && parent != original_parent_);
  // Posted because this runs on the timer's thread, while shutdown belongs on the main loop; its
  // flag makes repeated posts harmless.
  if (gone) loop_.post([this] { shutdown(); });
}

}  // namespace kavro::sonotap
