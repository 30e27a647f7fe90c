// sonotap/core/dual_channel_processor.h
// DualChannelProcessor turns the two 48 kHz capture streams (microphone mono,
// system audio stereo, each buffer stamped with its position on the capture
// timeline) into the capture's outputs: raw tracks, the echo-cancelled 16 kHz
// microphone, the 16 kHz system audio, a 48 kHz stereo master and the list of
// degraded intervals. It cuts both streams into 10 ms frames on one grid of
// positions, pairs equal positions, estimates the acoustic delay, runs the
// echo canceller with the system frame as reference and decimates to 16 kHz.
//
//   DualChannelProcessor p(/*enable_aec=*/true, Enhancement::kAggressive);
//   p.set_callbacks({.on_mic_processed_16k = ..., .on_master_48k = ...});
//   p.push_mic(position, mic);  p.push_system(position, stereo);  // any thread
//   p.flush();  auto degraded = p.snapshot_degraded_intervals();
//
// Every output time stamp follows the frame positions: a 16 kHz or master
// block is stamped with the capture time of its first sample, and a stretch
// whose frames were dropped is kept as silence, so all tracks stay aligned.
// The master mixes every frame of both sources into its own position: a
// position is written once both sources are past it, or once the newer source
// is kMaxQueuedFrames past it, so a source whose audio comes up to 5 s after
// the other's still lands in the master. A system frame that went out alone
// is kept as long as its microphone frame may still come, to be paired then.
// The echo canceller gives each frame back a few milliseconds late: the
// processed microphone is put back at the place of its raw samples, so a
// frame goes out once the engine's next frame or two have come.
// Threading: all state lives on the processor's serial queue
// ("app.kavro.capture.dualchannel", on its own thread or on a worker queue the
// caller shares with the consumers of its outputs); pushes return at once; flush(),
// prepare_for_restart() and the snapshots wait for the queue and must not be
// called from a callback. Callbacks run on the queue, in the order: raw at
// ingest; then per emitted frame 16 kHz microphone (once the engine's output
// for it is complete), 16 kHz system; the master once its position is
// complete; then, once per push (and per flush), on_batch_done.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "sonotap/core/acoustic_delay_estimator.h"
#include "sonotap/core/decimator.h"
#include "sonotap/core/echo_canceller.h"
#include "sonotap/core/serial_queue.h"

namespace kavro::sonotap {

struct DegradedInterval {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  friend bool operator==(const DegradedInterval&, const DegradedInterval&) = default;
};

class DualChannelProcessor {
 public:
  static constexpr int kProcessingRate = 48000;
  static constexpr int kSystemChannels = 2;
  static constexpr int kFrameSamples = 480;
  static constexpr int kReferenceStallLimitFrames = 30;
  static constexpr int kMaxQueuedFrames = 500;

  // (capture time of the block's first frame in ms, interleaved 16-bit samples)
  using PcmCallback = std::function<void(uint64_t elapsed_ms, std::span<const int16_t> samples)>;
  struct Callbacks {
    // 48 kHz, as pushed; a block after a gap that starts inside a millisecond
    // is led by silence from that millisecond, so it lands at its own sample.
    PcmCallback on_raw_mic;            // 48 kHz mono
    PcmCallback on_raw_system;         // 48 kHz stereo
    PcmCallback on_mic_processed_16k;  // 16 kHz mono, echo-cancelled
    PcmCallback on_system_16k;         // 16 kHz mono downmix
    PcmCallback on_master_48k;         // 48 kHz stereo mix
    // After the buffers of each push and after flush(), once their outputs
    // went out through the callbacks above.
    std::function<void()> on_batch_done;
  };
  // One buffer of a push_buffers() batch.
  struct InputBuffer {
    bool mic = true;  // microphone (mono); else system audio (stereo interleaved)
    int64_t position_samples = 0;
    std::vector<float> samples;
  };
  // Makes an echo canceller, or null when the engine cannot be created.
  using EngineFactory = std::function<std::unique_ptr<EchoCanceller>()>;

  // With `enable_aec`, creates the 48 kHz echo canceller (AecProcessor) and
  // applies `enhancement`; when that fails, frames pass unprocessed and are
  // marked degraded.
  DualChannelProcessor(bool enable_aec, Enhancement enhancement);
  // The same with another engine factory (tests), and optionally with the
  // queue's tasks run on `worker`'s thread (which must outlive the processor).
  DualChannelProcessor(bool enable_aec, Enhancement enhancement, const EngineFactory& make_engine,
                       SerialQueue* worker = nullptr);
  // The default engine, with the queue's tasks run on `worker`'s thread.
  DualChannelProcessor(bool enable_aec, Enhancement enhancement, SerialQueue& worker);
  ~DualChannelProcessor();
  DualChannelProcessor(const DualChannelProcessor&) = delete;
  DualChannelProcessor& operator=(const DualChannelProcessor&) = delete;

  // Sets the callbacks; call before the first push.
  void set_callbacks(Callbacks callbacks);

  // True when an echo canceller exists (the manifest then names its engine).
  bool aec_active() const { return aec_active_; }
  // True when echo cancellation was asked for but the engine could not be made.
  bool engine_unavailable() const { return engine_unavailable_; }
  // The level in force; kOff when there is no engine.
  Enhancement enhancement() const { return enhancement_; }

  // Schedule the ingest of one buffer; return at once. Microphone samples are
  // mono; system samples are stereo interleaved.
  void push_mic(int64_t position_samples, std::vector<float> samples);
  void push_system(int64_t position_samples, std::vector<float> samples);
  // Schedules the ingest of several buffers, in order, as one task: what an
  // input delivered at one wake-up costs one hand-off.
  void push_buffers(std::vector<InputBuffer> buffers);

  // Waits until every buffer pushed so far is processed. A producer faster
  // than real time (re-processing a file) calls it now and then to bound the
  // audio it has queued.
  void wait_until_processed();

  // Ends the stream: emits every queued frame and the decimators' tails.
  void flush();
  // Drops queued audio, resets decimators, estimator, engine and output
  // counters; returns the position at which the next capture run starts.
  int64_t prepare_for_restart();

  std::vector<DegradedInterval> snapshot_degraded_intervals();
  int snapshot_delay_hint_ms();

 private:
  struct Frame {
    int64_t position = 0;  // a multiple of 480
    std::vector<float> samples;
    // False for padding: silence put in for a stretch the source delivered
    // nothing for (before its first buffer, a hole, a jump of its stamps).
    bool audio = true;
  };
  struct Track {
    int channels = 1;
    std::vector<float> pending;  // less than one frame
    bool pending_audio = false;  // `pending` holds some of the source's own samples
    int64_t next_position = 0;   // position of the frame `pending` will become
    std::deque<Frame> frames;    // complete frames waiting, oldest first
    int audio_frames = 0;        // the frames in `frames` that are not padding
  };
  // A system frame that went out without its microphone frame, kept while
  // that microphone frame may still come.
  struct HeldReference {
    int64_t position = 0;
    std::vector<float> mono;   // the system frame downmixed
    std::vector<float> ref16;  // its 16 kHz decimation, as the system track got it
  };
  // A microphone frame between the echo canceller and the outputs.
  struct NearFrame {
    Frame frame;             // samples: the result; the raw frame until the engine's output is in
    bool processed = false;  // the result is the engine's output
    bool waiting = false;    // some of the engine's output for it is still to come
  };
  // One master position not yet written.
  struct MasterFrame {
    std::vector<float> mix;  // 480 stereo frames; empty while no source has this position
  };
  // One 16 kHz output stream: its decimator and where it stands on the timeline.
  struct Stream16k {
    Decimator48to16 decimator;
    int64_t origin16 = 0;       // 16 kHz index of the run's first position
    int64_t next_position = 0;  // 48 kHz position after the last frame fed
    int64_t output_count = 0;   // samples emitted in this run
    std::vector<float> out;     // feed_stream()'s result, reused from frame to frame
  };

  void ingest(bool mic, int64_t position, std::vector<float> samples);
  // `audio`: the samples are the source's own, not padding.
  void append_samples(Track& track, std::span<const float> samples, bool audio);
  // Appends `frames` frames of silence through the frame cutting.
  void append_silence(Track& track, int64_t frames);
  void append_frame(Track& track, std::vector<float> samples, bool audio);
  Frame pop_front(Track& track);
  void drain();
  // The emitters may change the microphone frame's samples (echo cancelled).
  void emit_paired(Frame& mic, const Frame& system);
  void emit_paired_with_held(Frame& mic, const HeldReference& system);
  void emit_mic_alone(Frame& mic);
  void emit_system_alone(const Frame& system);
  // Runs the delay estimator and the echo canceller on a microphone frame
  // against its system frame (downmixed, and at 16 kHz), and hands it on.
  void cancel_echo(Frame& mic, std::span<const float> system_mono, std::span<const float> ref16);
  // Takes a microphone frame (moved from `mic`) towards its outputs: through
  // the echo canceller with `reference` when `cancel`, else as it is. Returns
  // true when the engine's output became its result.
  bool pass_near(Frame& mic, std::span<const float> reference, int32_t delay_ms, bool cancel);
  // One engine call for the frame at `position`; its output goes into the
  // held frames it stands for. False when a call failed.
  bool run_engine(int64_t position, std::span<const float> near, std::span<const float> reference,
                  int32_t delay_ms);
  // Feeds the engine the raw frames just before `position`; their output is not used.
  void prime_engine(int64_t position);
  // Completes the held frames with frames of silence and emits them.
  void finish_near();
  // Emits the held microphone frames that are complete, oldest first.
  void release_near();
  // Keeps a system frame that went out alone while its microphone frame may still come.
  void hold_reference(int64_t position, std::span<const float> mono, std::span<const float> ref16);
  // Takes the held system frame of `position` into `held`, dropping older ones.
  bool take_held_reference(int64_t position, HeldReference& held);
  void recycle(HeldReference& held);
  // A sample buffer for a frame, emptied: a spare one when there is one, so
  // that the frames of a long run allocate nothing.
  std::vector<float> spare_samples();
  // Keeps an emitted frame's buffer for spare_samples().
  void recycle(Frame& frame);
  // Feeds a frame at `position` to the stream's decimator and returns the
  // outputs (valid until the stream's next feed); first emits silence for any
  // positions skipped since its last frame.
  std::span<const float> feed_stream(Stream16k& stream, const PcmCallback& callback,
                                     int64_t position, std::span<const float> mono);
  void emit_16k(Stream16k& stream, const PcmCallback& callback, std::span<const float> block);
  // Mixes one emitted frame of a source into the master at its position
  // (`near` mono into both channels, `stereo` as it is; either may be empty),
  // then writes the positions that are complete.
  void mix_into_master(bool mic, int64_t position, std::span<const float> near,
                       std::span<const float> stereo);
  // Writes the held master positions below `through` (all of them with
  // INT64_MAX) and moves the master's start there.
  void write_master(int64_t through);
  // Marks positions [from, to) degraded, merging with the last interval when they touch.
  void mark_degraded(int64_t from, int64_t to);
  void reset_streams(int64_t base);

  // Everything below is touched only on queue_.
  Callbacks callbacks_;
  std::unique_ptr<EchoCanceller> aec_;
  const bool aec_active_;
  const bool engine_unavailable_;
  Enhancement enhancement_ = Enhancement::kOff;
  Track mic_track_;
  Track system_track_;
  Stream16k mic_stream_;
  Stream16k system_stream_;
  Decimator48to16 raw_near_decimator_;
  std::vector<float> near16_;        // the raw microphone at 16 kHz of the frame being paired
  std::vector<float> system_mono_;   // the system frame being emitted, downmixed
  std::vector<float> engine_frame_;  // the frame in the engine call
  int latency_ = 0;                  // samples the engine holds the near stream back
  int64_t engine_next_ = -1;  // the position after the engine's last frame; -1: its stream broke
  std::deque<NearFrame> near_frames_;  // on their way out, oldest first
  static constexpr size_t kPrimeFrames = 2;
  std::deque<Frame> near_history_;  // the last raw microphone frames, for prime_engine()
  std::vector<int16_t> pcm_;        // the samples of the callback being made
  static constexpr size_t kSpareFrames = 8;
  std::vector<std::vector<float>> spare_;  // emitted frames' buffers, for new frames
  AcousticDelayEstimator delay_estimator_;
  int delay_hint_ms_ = 0;
  std::deque<HeldReference> held_references_;  // oldest first, at most kMaxQueuedFrames
  std::vector<HeldReference> spare_held_;
  std::deque<MasterFrame> master_frames_;  // the positions from master_start_ on
  int64_t master_start_ = 0;               // master positions below this are written
  int64_t mic_emitted_ = 0;                // the position after the last microphone frame emitted
  int64_t system_emitted_ = 0;             // the same for system audio
  int64_t dbg_master_late_ = 0;            // frames that came after their position was written
  int frames_since_system_enqueue_ = 0;
  int frames_since_mic_enqueue_ = 0;
  bool flushing_ = false;
  int64_t dbg_paired_ = 0;
  int64_t dbg_mic_alone_ = 0;
  int64_t dbg_system_alone_ = 0;
  std::vector<DegradedInterval> degraded_intervals_;
  const bool debug_;
  SerialQueue queue_{"app.kavro.capture.dualchannel"};  // last: destroyed first
};

}  // namespace kavro::sonotap
