// sonotap/core/dual_channel_processor.cpp
#include "sonotap/core/dual_channel_processor.h"

#include <algorithm>
#include <string>

#include "sonotap/core/aec_processor.h"
#include "sonotap/core/debug_log.h"
#include "sonotap/core/pcm16.h"

namespace kavro::sonotap {
namespace {

constexpr int64_t kFrame = DualChannelProcessor::kFrameSamples;

uint64_t position_ms(int64_t position) {
  return static_cast<uint64_t>(std::max<int64_t>(position, 0)) * 1000 /
         DualChannelProcessor::kProcessingRate;
}

// (left + right) × 0.5 per frame into `mono`; an odd number of values is copied unchanged.
std::span<const float> downmix_to_mono(std::span<const float> stereo, std::vector<float>& mono) {
  if (stereo.size() % 2 != 0) {
    mono.assign(stereo.begin(), stereo.end());
    return mono;
  }
  mono.resize(stereo.size() / 2);
  for (size_t j = 0; j < mono.size(); ++j) mono[j] = (stereo[2 * j] + stereo[2 * j + 1]) * 0.5f;
  return mono;
}

std::unique_ptr<EchoCanceller> make_aec_processor() { return AecProcessor::create(); }

std::unique_ptr<EchoCanceller> make_engine(bool enable_aec,
                                           const DualChannelProcessor::EngineFactory& factory) {
  return enable_aec && factory ? factory() : nullptr;
}

}  // namespace

DualChannelProcessor::DualChannelProcessor(bool enable_aec, Enhancement enhancement)
    : DualChannelProcessor(enable_aec, enhancement, make_aec_processor) {}

DualChannelProcessor::DualChannelProcessor(bool enable_aec, Enhancement enhancement,
                                           SerialQueue& worker)
    : DualChannelProcessor(enable_aec, enhancement, make_aec_processor, &worker) {}

DualChannelProcessor::DualChannelProcessor(bool enable_aec, Enhancement enhancement,
                                           const EngineFactory& make, SerialQueue* worker)
    : aec_(make_engine(enable_aec, make)),
      aec_active_(aec_ != nullptr),
      engine_unavailable_(enable_aec && aec_ == nullptr),
      debug_(debug_enabled()),
      queue_("app.kavro.capture.dualchannel", worker) {
  if (aec_) {
    (void)aec_->set_enhancement(enhancement);  // a refused level keeps the engine running
    enhancement_ = enhancement;
    latency_ = std::clamp(aec_->latency_samples(), 0, static_cast<int>(kMaxQueuedFrames * kFrame));
  }
}

DualChannelProcessor::~DualChannelProcessor() = default;

void DualChannelProcessor::set_callbacks(Callbacks callbacks) {
  queue_.sync([&] { callbacks_ = std::move(callbacks); });
}

void DualChannelProcessor::push_mic(int64_t position_samples, std::vector<float> samples) {
  queue_.post([this, position_samples, s = std::move(samples)]() mutable {
    ingest(true, position_samples, std::move(s));
    if (callbacks_.on_batch_done) callbacks_.on_batch_done();
  });
}

void DualChannelProcessor::push_system(int64_t position_samples, std::vector<float> samples) {
  queue_.post([this, position_samples, s = std::move(samples)]() mutable {
    ingest(false, position_samples, std::move(s));
    if (callbacks_.on_batch_done) callbacks_.on_batch_done();
  });
}

void DualChannelProcessor::push_buffers(std::vector<InputBuffer> buffers) {
  if (buffers.empty()) return;
  queue_.post([this, buffers = std::move(buffers)]() mutable {
    for (InputBuffer& b : buffers) ingest(b.mic, b.position_samples, std::move(b.samples));
    if (callbacks_.on_batch_done) callbacks_.on_batch_done();
  });
}

void DualChannelProcessor::ingest(bool mic, int64_t position, std::vector<float> samples) {
  if (samples.empty()) return;
  const int channels = mic ? 1 : kSystemChannels;
  (mic ? frames_since_mic_enqueue_ : frames_since_system_enqueue_) = 0;
  Track& track = mic ? mic_track_ : system_track_;
  track.channels = channels;

  const int64_t expected =
      track.next_position + static_cast<int64_t>(track.pending.size()) / channels;
  std::span<const float> buffer(samples);
  if (position < expected) {
    const int64_t overlap = expected - position;
    const int64_t frames = static_cast<int64_t>(buffer.size()) / channels;
    if (overlap >= frames) return;  // entirely inside what is held
    buffer = buffer.subspan(static_cast<size_t>(overlap * channels));
    position = expected;
  } else if (position > expected) {
    append_silence(track, position - expected);
  }
  const PcmCallback& raw = mic ? callbacks_.on_raw_mic : callbacks_.on_raw_system;
  if (raw) {
    // A raw block is stamped by the millisecond, and a track writes it there
    // unless it already reaches past that. A buffer after a gap (the first
    // one too) that started inside a millisecond therefore went into its raw
    // track up to 47 samples before its place, while the frames put it at its
    // place in the master: at a sound's start the master's 10 ms held less of
    // it than the raw track's. Such a buffer goes out from the millisecond
    // before it (or from the end of what was written, when that is later),
    // led by silence up to its first sample.
    constexpr int64_t kPerMs = kProcessingRate / 1000;
    const int64_t from = position < 0 ? position : std::max(expected, position - position % kPerMs);
    if (from < position) {
      std::vector<float> led(static_cast<size_t>((position - from) * channels), 0.0f);
      led.insert(led.end(), buffer.begin(), buffer.end());
      raw(position_ms(from), pcm16::from_floats_into(led, pcm_));
    } else {
      raw(position_ms(position), pcm16::from_floats_into(buffer, pcm_));
    }
  }
  append_samples(track, buffer, true);
  drain();
}

void DualChannelProcessor::append_silence(Track& track, int64_t frames) {
  static const std::vector<float> kZeros(static_cast<size_t>(kFrame * kSystemChannels) * 64, 0.0f);
  const int64_t channels = track.channels;
  auto append_zeros = [&](int64_t count) {
    for (int64_t left = count * channels; left > 0;) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(kZeros.size()));
      append_samples(track, std::span(kZeros).first(static_cast<size_t>(n)), false);
      left -= n;
    }
  };
  // Complete the pending frame first.
  if (!track.pending.empty()) {
    const int64_t n =
        std::min<int64_t>(frames, kFrame - static_cast<int64_t>(track.pending.size()) / channels);
    append_zeros(n);
    frames -= n;
  }
  // Of a gap longer than the queue holds, only the last kMaxQueuedFrames frames
  // would survive the trimming: drop the rest at once, with what is queued.
  const int64_t whole = frames / kFrame;
  if (whole > kMaxQueuedFrames) {
    for (const Frame& f : track.frames) mark_degraded(f.position, f.position + kFrame);
    track.frames.clear();
    const int64_t skipped = (whole - kMaxQueuedFrames) * kFrame;
    mark_degraded(track.next_position, track.next_position + skipped);
    track.next_position += skipped;
    frames -= skipped;
  }
  append_zeros(frames);
}

void DualChannelProcessor::append_frame(Track& track, std::vector<float> samples, bool audio) {
  track.frames.push_back(Frame{track.next_position, std::move(samples), audio});
  track.next_position += kFrame;
  if (audio) ++track.audio_frames;
  // Bound the queue: drop the oldest frames and record them as degraded.
  while (track.frames.size() > static_cast<size_t>(kMaxQueuedFrames)) {
    mark_degraded(track.frames.front().position, track.frames.front().position + kFrame);
    Frame dropped = pop_front(track);
    recycle(dropped);
  }
}

DualChannelProcessor::Frame DualChannelProcessor::pop_front(Track& track) {
  Frame f = std::move(track.frames.front());
  track.frames.pop_front();
  if (f.audio) --track.audio_frames;
  return f;
}

void DualChannelProcessor::append_samples(Track& track, std::span<const float> samples,
                                          bool audio) {
  const size_t frame_values = static_cast<size_t>(kFrame * track.channels);
  size_t used = 0;
  if (!track.pending.empty()) {
    used = std::min(frame_values - track.pending.size(), samples.size());
    track.pending.insert(track.pending.end(), samples.begin(), samples.begin() + used);
    track.pending_audio = track.pending_audio || (audio && used > 0);
    if (track.pending.size() < frame_values) return;
    append_frame(track, std::move(track.pending), track.pending_audio);
    track.pending = spare_samples();
  }
  while (samples.size() - used >= frame_values) {
    std::vector<float> frame = spare_samples();
    frame.assign(samples.begin() + used, samples.begin() + used + frame_values);
    append_frame(track, std::move(frame), audio);
    used += frame_values;
  }
  track.pending.assign(samples.begin() + used, samples.end());
  track.pending_audio = audio && !track.pending.empty();
}

std::vector<float> DualChannelProcessor::spare_samples() {
  if (spare_.empty()) return {};
  std::vector<float> samples = std::move(spare_.back());
  spare_.pop_back();
  samples.clear();
  return samples;
}

void DualChannelProcessor::recycle(Frame& frame) {
  // A few are enough: a drain emits the frames of one push at most. A frame
  // whose samples moved on has nothing to give.
  if (spare_.size() < kSpareFrames && frame.samples.capacity() != 0) {
    spare_.push_back(std::move(frame.samples));
  }
}

void DualChannelProcessor::drain() {
  HeldReference held;
  for (;;) {
    const bool have_mic = !mic_track_.frames.empty();
    const bool have_system = !system_track_.frames.empty();
    if (!have_mic && !have_system) return;
    // A microphone frame whose system frame already went out alone is paired
    // with that frame now. Sent out alone, as the earlier system frame was, it
    // lost its echo cancellation and was marked degraded although both
    // sources had audio: a microphone whose first data came 1.8 s late left
    // the first seconds of every such recording degraded.
    if (have_mic && take_held_reference(mic_track_.frames.front().position, held)) {
      Frame mic = pop_front(mic_track_);
      emit_paired_with_held(mic, held);
      recycle(mic);
      recycle(held);
      ++dbg_paired_;
      continue;
    }
    if (have_mic && have_system) {
      const int64_t m = mic_track_.frames.front().position;
      const int64_t s = system_track_.frames.front().position;
      if (m == s) {
        Frame mic = pop_front(mic_track_);
        Frame system = pop_front(system_track_);
        emit_paired(mic, system);
        recycle(mic);
        recycle(system);
        ++dbg_paired_;
      } else if (s < m) {
        Frame system = pop_front(system_track_);
        emit_system_alone(system);
        recycle(system);
      } else {
        Frame mic = pop_front(mic_track_);
        emit_mic_alone(mic);
        recycle(mic);
      }
      continue;
    }
    // A lone frame waits for the other source's frame of its position. The
    // queue's limit counts only the frames that carry audio: padding put in
    // at once (before a stream's first buffer, or for a jump of its stamps)
    // would otherwise send the real frames behind it out before their
    // partners came, unpaired and without echo cancellation.
    if (have_mic) {
      ++frames_since_system_enqueue_;
      if (!flushing_ && frames_since_system_enqueue_ < kReferenceStallLimitFrames &&
          mic_track_.audio_frames < kReferenceStallLimitFrames) {
        return;  // wait for system audio
      }
      Frame mic = pop_front(mic_track_);
      emit_mic_alone(mic);
      recycle(mic);
      ++dbg_mic_alone_;
    } else {
      ++frames_since_mic_enqueue_;
      if (!flushing_ && frames_since_mic_enqueue_ < kReferenceStallLimitFrames &&
          system_track_.audio_frames < kReferenceStallLimitFrames) {
        return;  // wait for the microphone
      }
      Frame system = pop_front(system_track_);
      emit_system_alone(system);
      recycle(system);
      ++dbg_system_alone_;
    }
  }
}

void DualChannelProcessor::hold_reference(int64_t position, std::span<const float> mono,
                                          std::span<const float> ref16) {
  // Only while the microphone has not cut its frame of this position yet:
  // every earlier microphone frame is paired, out alone or dropped already.
  if (position < mic_track_.next_position) return;
  HeldReference held;
  if (!spare_held_.empty()) {
    held = std::move(spare_held_.back());
    spare_held_.pop_back();
  }
  held.position = position;
  held.mono.assign(mono.begin(), mono.end());
  held.ref16.assign(ref16.begin(), ref16.end());
  held_references_.push_back(std::move(held));
  while (held_references_.size() > static_cast<size_t>(kMaxQueuedFrames)) {
    recycle(held_references_.front());
    held_references_.pop_front();
  }
}

bool DualChannelProcessor::take_held_reference(int64_t position, HeldReference& held) {
  while (!held_references_.empty() && held_references_.front().position < position) {
    recycle(held_references_.front());
    held_references_.pop_front();
  }
  if (held_references_.empty() || held_references_.front().position != position) return false;
  held = std::move(held_references_.front());
  held_references_.pop_front();
  return true;
}

void DualChannelProcessor::recycle(HeldReference& held) {
  if (spare_held_.size() < kSpareFrames) spare_held_.push_back(std::move(held));
}

std::span<const float> DualChannelProcessor::feed_stream(Stream16k& stream,
                                                         const PcmCallback& callback,
                                                         int64_t position,
                                                         std::span<const float> mono) {
  std::vector<float>& out = stream.out;
  // A stretch whose frames never came (dropped from a full queue) stays on the
  // timeline as silence, emitted in pieces of at most one second.
  for (int64_t gap = position - stream.next_position; gap > 0;) {
    const int64_t n = std::min<int64_t>(gap, kProcessingRate);
    out.clear();
    stream.decimator.decimate_zeros(n, out);
    emit_16k(stream, callback, out);
    gap -= n;
  }
  out.clear();
  stream.decimator.decimate_into(mono, out);
  stream.next_position =
      std::max(stream.next_position, position + static_cast<int64_t>(mono.size()));
  return out;
}

void DualChannelProcessor::emit_16k(Stream16k& stream, const PcmCallback& callback,
                                    std::span<const float> block) {
  if (!callback || block.empty()) return;
  const uint64_t ms = static_cast<uint64_t>(stream.origin16 + stream.output_count) * 1000 / 16000;
  stream.output_count += static_cast<int64_t>(block.size());
  callback(ms, pcm16::from_floats_into(block, pcm_));
}

void DualChannelProcessor::cancel_echo(Frame& mic, std::span<const float> system_mono,
                                       std::span<const float> ref16) {
  if (debug_ && mic.position == 0) debug_line("first paired frame");
  near16_.clear();
  raw_near_decimator_.decimate_into(mic.samples, near16_);
  if (delay_estimator_.feed(ref16, near16_)) delay_hint_ms_ = delay_estimator_.delay_hint_ms();

  const int64_t position = mic.position;
  const bool cancel = aec_ && delay_estimator_.has_estimate();
  const bool processed = pass_near(mic, system_mono, delay_hint_ms_, cancel);
  if ((cancel && !processed) || engine_unavailable_) mark_degraded(position, position + kFrame);
}

// The engine gives each near frame back `latency_` samples late (it holds the
// end of every frame back until the next one: 8 ms at level 0, 14 ms with
// noise suppression). Emitting its output at the frame's own position, as the
// steps for a pair and a lone microphone frame do, put the processed
// microphone that much after its raw track wherever the engine ran, and not
// where it did not (pairs before the first estimate): in the master and the
// processed track a microphone alone was 8 ms late, and where pairing began
// 8 ms of it were never written (a change the other way would say 8 ms
// twice). So each frame's result is taken from the engine's output that
// stands for its own samples: it goes out once the engine's next frame or two
// came, or is completed with frames of silence at a gap and at the end.
// Whenever the engine's output is used, the engine also got the frames around
// it: a frame that passes as it is (a pair before the first estimate) still
// goes through the engine, with a silent reference, while an earlier frame
// waits for its output; and when the engine starts again after frames it did
// not get, it first gets the last raw frames, so its held-back samples are the
// ones just before and its output starts without a break.
bool DualChannelProcessor::pass_near(Frame& mic, std::span<const float> reference, int32_t delay_ms,
                                     bool cancel) {
  static const std::vector<float> kZeros(kFrame, 0.0f);
  const int64_t position = mic.position;
  auto waiting = [this] {
    return std::any_of(near_frames_.begin(), near_frames_.end(),
                       [](const NearFrame& f) { return f.waiting; });
  };
  // Frames are missing before this one (dropped from a full queue).
  if (position != engine_next_ && waiting()) finish_near();
  const bool feed = aec_ && (cancel || waiting());
  if (aec_ && latency_ > 0) {
    Frame kept;
    if (near_history_.size() > kPrimeFrames) {
      kept = std::move(near_history_.front());
      near_history_.pop_front();
    }
    kept.position = position;
    kept.samples.assign(mic.samples.begin(), mic.samples.end());
    near_history_.push_back(std::move(kept));
  }
  near_frames_.push_back({std::move(mic), cancel, cancel});
  bool processed = false;
  if (feed) {
    const std::vector<float>& near = near_frames_.back().frame.samples;
    processed =
        run_engine(position, near, cancel ? reference : kZeros, cancel ? delay_ms : 0) && cancel;
  }
  near_frames_.back().processed = processed;
  release_near();
  return processed;
}

bool DualChannelProcessor::run_engine(int64_t position, std::span<const float> near,
                                      std::span<const float> reference, int32_t delay_ms) {
  if (position != engine_next_) prime_engine(position);
  engine_frame_.assign(near.begin(), near.end());
  if (!aec_->process_reference(reference) || !aec_->process_near(engine_frame_, delay_ms)) {
    // What the engine still holds of earlier frames does not come out: they
    // keep their raw samples there.
    engine_next_ = -1;
    for (NearFrame& f : near_frames_) f.waiting = false;
    return false;
  }
  engine_next_ = position + kFrame;
  const int64_t from = position - latency_;  // the position the output stands for
  const int64_t to = from + kFrame;
  for (NearFrame& f : near_frames_) {
    if (!f.processed) continue;
    const int64_t a = std::max(from, f.frame.position);
    const int64_t b = std::min(to, f.frame.position + kFrame);
    if (a < b) {
      std::copy(engine_frame_.begin() + (a - from), engine_frame_.begin() + (b - from),
                f.frame.samples.begin() + (a - f.frame.position));
    }
    if (f.frame.position + kFrame <= to) f.waiting = false;
  }
  return true;
}

void DualChannelProcessor::prime_engine(int64_t position) {
  static const std::vector<float> kZeros(kFrame, 0.0f);
  engine_next_ = position;
  if (latency_ == 0) return;
  for (const Frame& h : near_history_) {
    if (h.position < position - static_cast<int64_t>(kPrimeFrames) * kFrame) continue;
    if (h.position >= position) break;
    engine_frame_.assign(h.samples.begin(), h.samples.end());
    (void)(aec_->process_reference(kZeros) && aec_->process_near(engine_frame_, 0));
  }
}

void DualChannelProcessor::finish_near() {
  static const std::vector<float> kZeros(kFrame, 0.0f);
  while (engine_next_ >= 0 && std::any_of(near_frames_.begin(), near_frames_.end(),
                                          [](const NearFrame& f) { return f.waiting; })) {
    if (!run_engine(engine_next_, kZeros, kZeros, 0)) break;
  }
  for (NearFrame& f : near_frames_) f.waiting = false;
  release_near();
  near_history_.clear();
}

void DualChannelProcessor::release_near() {
  while (!near_frames_.empty() && !near_frames_.front().waiting) {
    Frame& f = near_frames_.front().frame;
    emit_16k(mic_stream_, callbacks_.on_mic_processed_16k,
             feed_stream(mic_stream_, callbacks_.on_mic_processed_16k, f.position, f.samples));
    mix_into_master(true, f.position, f.audio ? f.samples : std::span<const float>(), {});
    recycle(f);
    near_frames_.pop_front();
  }
}

void DualChannelProcessor::emit_paired(Frame& mic, const Frame& system) {
  const std::span<const float> system_mono = downmix_to_mono(system.samples, system_mono_);
  const std::span<const float> ref16 =
      feed_stream(system_stream_, callbacks_.on_system_16k, system.position, system_mono);
  cancel_echo(mic, system_mono, ref16);
  emit_16k(system_stream_, callbacks_.on_system_16k, ref16);
  mix_into_master(false, system.position, {}, system.samples);
}

void DualChannelProcessor::emit_paired_with_held(Frame& mic, const HeldReference& system) {
  // The system frame is in its 16 kHz track and in the master already.
  cancel_echo(mic, system.mono, system.ref16);
}

void DualChannelProcessor::emit_mic_alone(Frame& mic) {
  static const std::vector<float> kZeros(kFrame, 0.0f);
  const int64_t position = mic.position;
  // With an engine the frame goes through it with a silent reference, and its
  // result counts as degraded whatever the engine said.
  (void)pass_near(mic, kZeros, 0, aec_ != nullptr);
  if (aec_ || engine_unavailable_) mark_degraded(position, position + kFrame);
}

void DualChannelProcessor::emit_system_alone(const Frame& system) {
  const std::span<const float> mono = downmix_to_mono(system.samples, system_mono_);
  const std::span<const float> ref16 =
      feed_stream(system_stream_, callbacks_.on_system_16k, system.position, mono);
  hold_reference(system.position, mono, ref16);
  emit_16k(system_stream_, callbacks_.on_system_16k, ref16);
  mix_into_master(false, system.position, {}, system.samples);
}

// The master is mixed by position, and a position is written only when it is
// complete. Taking each position once, from whichever source's frame came
// first, dropped the other source's frame when it came later: a microphone
// whose first data came 1.8 s after the system audio's was missing from the
// master for its first seconds, though its own track had every word. Counting
// blocks instead, one per emitted frame, would keep the audio but move a late
// frame away from its time. So each frame is added into its own position, and
// a position waits until both sources are past it, or until the newer source
// is kMaxQueuedFrames (5 s, the bound on queued audio) past it.
void DualChannelProcessor::mix_into_master(bool mic, int64_t position, std::span<const float> near,
                                           std::span<const float> stereo) {
  if (!callbacks_.on_master_48k) return;
  int64_t& emitted = mic ? mic_emitted_ : system_emitted_;
  emitted = std::max(emitted, position + kFrame);
  const int64_t newest = std::max(mic_emitted_, system_emitted_);
  const int64_t complete = std::max(std::min(mic_emitted_, system_emitted_),
                                    newest - int64_t{kMaxQueuedFrames} * kFrame);
  // Make room first (a source may have jumped far ahead), but not past this
  // frame's own position, which is complete only with the frame in it.
  write_master(std::min(complete, position));
  if (position < master_start_) {
    ++dbg_master_late_;  // later than the hold: its position is written already
    return;
  }
  const auto index = static_cast<size_t>((position - master_start_) / kFrame);
  if (master_frames_.size() <= index) master_frames_.resize(index + 1);
  std::vector<float>& mix = master_frames_[index].mix;
  if (mix.empty()) {
    mix = spare_samples();
    mix.assign(2 * static_cast<size_t>(kFrame), 0.0f);
  }
  for (size_t j = 0; j < static_cast<size_t>(kFrame); ++j) {
    const float n = j < near.size() ? near[j] : 0.0f;
    const float l = 2 * j < stereo.size() ? stereo[2 * j] : 0.0f;
    const float r = 2 * j + 1 < stereo.size() ? stereo[2 * j + 1] : 0.0f;
    mix[2 * j] += n + l;
    mix[2 * j + 1] += n + r;
  }
  write_master(complete);
}

void DualChannelProcessor::write_master(int64_t through) {
  while (!master_frames_.empty() && master_start_ < through) {
    std::vector<float>& mix = master_frames_.front().mix;
    // A position no source emitted (its frames were dropped) stays silence:
    // the writer fills it when the next block comes.
    if (!mix.empty()) {
      callbacks_.on_master_48k(position_ms(master_start_), pcm16::from_floats_into(mix, pcm_));
      if (spare_.size() < kSpareFrames) spare_.push_back(std::move(mix));
    }
    master_frames_.pop_front();
    master_start_ += kFrame;
  }
  if (master_frames_.empty() && through != INT64_MAX) {
    master_start_ = std::max(master_start_, through);
  }
}

void DualChannelProcessor::mark_degraded(int64_t from, int64_t to) {
  const uint64_t start = position_ms(from);
  const uint64_t end = position_ms(to);
  if (!degraded_intervals_.empty() && degraded_intervals_.back().end_ms >= start) {
    degraded_intervals_.back().end_ms = std::max(degraded_intervals_.back().end_ms, end);
  } else {
    degraded_intervals_.push_back({start, end});
  }
}

void DualChannelProcessor::reset_streams(int64_t base) {
  for (Stream16k* s : {&mic_stream_, &system_stream_}) {
    *s = Stream16k{};
    s->origin16 = base / 3;
    s->next_position = base;
  }
  raw_near_decimator_ = Decimator48to16{};
}

void DualChannelProcessor::wait_until_processed() {
  queue_.sync([] {});
}

void DualChannelProcessor::flush() {
  queue_.sync([this] {
    if (debug_) {
      debug_line("paired=" + std::to_string(dbg_paired_) +
                 " micAlone=" + std::to_string(dbg_mic_alone_) +
                 " systemAlone=" + std::to_string(dbg_system_alone_));
    }
    flushing_ = true;
    drain();
    flushing_ = false;
    finish_near();
    write_master(INT64_MAX);
    if (debug_ && dbg_master_late_ > 0) {
      debug_line("master left out " + std::to_string(dbg_master_late_) + " late frames");
    }
    emit_16k(mic_stream_, callbacks_.on_mic_processed_16k, mic_stream_.decimator.flush());
    emit_16k(system_stream_, callbacks_.on_system_16k, system_stream_.decimator.flush());
    (void)raw_near_decimator_.flush();
    if (callbacks_.on_batch_done) callbacks_.on_batch_done();
  });
}

int64_t DualChannelProcessor::prepare_for_restart() {
  int64_t base = 0;
  queue_.sync([&] {
    base = std::max(mic_track_.next_position, system_track_.next_position);
    for (Track* t : {&mic_track_, &system_track_}) {
      t->pending.clear();
      t->pending_audio = false;
      t->frames.clear();
      t->audio_frames = 0;
      t->next_position = base;
    }
    // What the master holds is complete: nothing of the ended run comes any more.
    finish_near();
    write_master(INT64_MAX);
    engine_next_ = -1;
    master_start_ = base;
    mic_emitted_ = base;
    system_emitted_ = base;
    held_references_.clear();
    reset_streams(base);
    delay_estimator_ = AcousticDelayEstimator();
    delay_hint_ms_ = 0;
    frames_since_system_enqueue_ = 0;
    frames_since_mic_enqueue_ = 0;
    if (aec_) aec_->reset();
  });
  return base;
}

std::vector<DegradedInterval> DualChannelProcessor::snapshot_degraded_intervals() {
  std::vector<DegradedInterval> copy;
  queue_.sync([&] { copy = degraded_intervals_; });
  return copy;
}

int DualChannelProcessor::snapshot_delay_hint_ms() {
  int value = 0;
  queue_.sync([&] { value = delay_hint_ms_; });
  return value;
}

}  // namespace kavro::sonotap
