// sonotap/capture_control.h
// The capture mode after its start-up checks: builds the capture's clock,
// level meter, timelines, processor, sinks and track files; starts the input
// and reports `ready`; reports `levels` every 200 ms; follows a change of the
// default microphone (a `diagnostic`, a restart and a new `ready`); pauses on
// SIGUSR1, resumes on SIGUSR2, stops on SIGTERM/SIGINT or when the parent is
// gone (a pause and the stop end the sleep prevention, a resume begins it
// again); and finishes in a fixed order: inputs stopped, processor flushed,
// every sink and track closed, `tracks.json` written, the socket closed, then
// `stopped` (exit 0), or `error` (exit 3) when a track could not be written.
//
//   CaptureControl capture(options, std::move(socket), input, permissions, awake, events,
//                          loop, clock);
//   if (Status s = capture.set_up(); !s.ok()) ...   // "recording files unavailable: "
//   return capture.run();
// Threading: signal handlers, the device tick, pause/resume/restart/shutdown
// and the finish run on the main loop's thread; starts and stops of the input
// run in order on the task queue ("app.kavro.capture.tasks"); the level and
// parent ticks on their own timer threads; buffers on the input's threads.
// The flags are atomics; the last microphone id has its own lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sonotap/audio_input.h"
#include "sonotap/command_line.h"
#include "sonotap/core/capture_clock.h"
#include "sonotap/core/dual_channel_processor.h"
#include "sonotap/core/sample_timeline.h"
#include "sonotap/core/serial_queue.h"
#include "sonotap/core/wav_writer.h"
#include "sonotap/event_writer.h"
#include "sonotap/frame_outbox.h"
#include "sonotap/legacy_sink.h"
#include "sonotap/local_socket_writer.h"
#include "sonotap/main_loop.h"
#include "sonotap/permission_provider.h"
#include "sonotap/recognition_sink.h"
#include "sonotap/repeating_timer.h"
#include "sonotap/sleep_prevention.h"
#include "sonotap/track_failures.h"

namespace kavro::sonotap {

struct CaptureOptions {
  SourceSelection sources;
  int enhancement_level = 0;
  std::filesystem::path output_dir;
};

class CaptureControl {
 public:
  static constexpr std::chrono::milliseconds kLevelPeriod{200};
  static constexpr std::chrono::milliseconds kDevicePeriod{1000};
  static constexpr std::chrono::milliseconds kParentPeriod{2000};
  static constexpr std::chrono::milliseconds kRestartDelay{250};

  CaptureControl(CaptureOptions options, std::unique_ptr<LocalSocketWriter> socket,
                 AudioInput& input, PermissionProvider& permissions, SleepPrevention& awake,
                 EventWriter& events, MainLoop& loop,
                 const Clock& clock);  // `awake` and `clock` outlive the control
  ~CaptureControl();
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Creates the sinks and track files of the mode, in order; fails with the
  // system's text when a track file cannot be created.
  Status set_up();
  // Starts timers, signal handlers and the first start; runs the main loop
  // until the finish; returns the exit code (0, or 3 after a write failure).
  int run();

 private:
  // One source's timeline, shared by the task queue (begin_run) and the input.
  struct TimelineBox {
    std::mutex mu;  // guards timeline
    SampleTimeline timeline{kTargetSampleRate, 0};
  };

  void route(AudioSource source, double first_sample_seconds, std::span<const float> samples);
  // Hands the dual-channel buffers of the input's last wake-up to the
  // processor as one task.
  void hand_on_delivered();
  // Stops the input and hands on what it delivered last.
  void stop_input();
  void start_capture(const std::string& event);  // on tasks_
  void report_start_failure(const Status& failure);
  OrderedJson start_event(const std::string& name);
  void pause();
  void resume();
  void restart(const std::string& reason);
  void shutdown();
  void finish();
  void level_tick();
  void device_tick();
  void parent_check();
  std::optional<std::string> current_microphone_id();

  const CaptureOptions options_;
  AudioInput& input_;
  PermissionProvider& permissions_;
  // Begun by the caller before set-up; ended on pause and at shutdown, begun
  // again on resume. Main thread only.
  SleepPrevention& awake_;
  EventWriter& events_;
  MainLoop& loop_;
  const std::unique_ptr<LocalSocketWriter> socket_;
  // Both recognition sinks' frames of one hand-off, sent together; touched on
  // the audio worker only.
  FrameOutbox outbox_;
  TrackFailures failures_;
  ActiveClock clock_;
  LevelState levels_;
  TimelineBox mic_timeline_;
  TimelineBox system_timeline_;
  // Dual-channel buffers delivered since the input's last on_delivered.
  std::mutex delivered_mu_;                                   // guards delivered_
  std::vector<DualChannelProcessor::InputBuffer> delivered_;  // guarded by delivered_mu_

  // The thread the processor's and both recognition sinks' queues run on: the
  // processor feeds the sinks from its callbacks, so the audio of one wake-up
  // of the input costs one task and one write to the frame socket. Outlives
  // them.
  SerialQueue audio_worker_{"app.kavro.capture.audio"};
  // Sinks and tracks, made by set_up(), closed by finish().
  std::unique_ptr<RecognitionSink> mic_recognition_;
  std::unique_ptr<RecognitionSink> system_recognition_;
  std::unique_ptr<WavWriter> mic_raw_wav_;
  std::unique_ptr<WavWriter> system_raw_wav_;
  std::unique_ptr<WavWriter> master_wav_;
  std::unique_ptr<LegacySink> legacy_mic_sink_;
  std::unique_ptr<LegacySink> legacy_system_sink_;
  // After the sinks and tracks: destroyed (drained) before them.
  std::unique_ptr<DualChannelProcessor> processor_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> restarting_{false};
  std::mutex device_mu_;                           // guards last_microphone_id_
  std::optional<std::string> last_microphone_id_;  // guarded by device_mu_
  pid_t original_parent_ = 0;
  std::optional<MainLoop::TimerId> device_timer_;  // main thread
  std::unique_ptr<RepeatingTimer> level_timer_;
  std::unique_ptr<RepeatingTimer> parent_timer_;
  SerialQueue tasks_{"app.kavro.capture.tasks"};  // last: drained first
};

}  // namespace kavro::sonotap
