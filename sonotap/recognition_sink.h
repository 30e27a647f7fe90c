// sonotap/recognition_sink.h
// RecognitionSink: one per source. Takes the source's 16 kHz audio, writes it
// to the source's 16 kHz WAV track, cuts it into 20 ms frames and sends them
// on the shared frame socket. A frame that cannot be sent gives its own
// `error` line ("audio IPC write failed: ..."); capture goes on.
//
//   RecognitionSink mic(0, socket, std::move(wav), events, failures, worker);
//   mic.consume(samples, elapsed_ms);  ...  mic.close();
// With an outbox, frames are added to it instead of being sent at once, and
// the outbox's owner flushes it (close() flushes it too): both sources'
// frames of one hand-off of audio then go out in one write.
// Threading: all work runs on the sink's serial queue, in call order
// ("app.kavro.capture.mic" / "app.kavro.capture.system"); consume calls return
// at once; close() waits for the queue. The queue runs on the worker queue the
// caller passes. consume_now() does the same work at once and may only be
// called from a task on that worker (capture control feeds both sinks from the
// processor's callbacks, so a frame's outputs cost no further task). The
// socket, outbox, events, failures and the worker are owned by the caller and
// outlive the sink.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sonotap/core/pcm_frame_assembler.h"
#include "sonotap/core/serial_queue.h"
#include "sonotap/core/wav_writer.h"
#include "sonotap/event_writer.h"
#include "sonotap/frame_outbox.h"
#include "sonotap/local_socket_writer.h"
#include "sonotap/track_failures.h"

namespace kavro::sonotap {

class RecognitionSink {
 public:
  // `outbox` may be null: frames are then sent one by one.
  RecognitionSink(uint8_t source, LocalSocketWriter& socket, std::unique_ptr<WavWriter> wav,
                  EventWriter& events, TrackFailures& failures, SerialQueue& worker,
                  FrameOutbox* outbox);

  // Samples whose first one lies at `first_frame_elapsed_ms` on the capture timeline.
  void consume(std::vector<int16_t> samples, uint64_t first_frame_elapsed_ms);
  // The same, done at once on the calling thread: a task on the sink's worker.
  // Mixing it with consume() would reorder the blocks.
  void consume_now(std::span<const int16_t> samples, uint64_t first_frame_elapsed_ms);
  // Samples that follow the previous ones.
  void consume_contiguous(std::vector<int16_t> samples);
  // Sends the last partial frame, padded with zeros, and closes the track.
  // Waits for every block queued before it. A second close sends nothing more
  // unless samples arrived in between.
  void close();

 private:
  void send(const std::vector<PCMFrame>& frames);  // on queue_

  const uint8_t source_;
  LocalSocketWriter& socket_;
  EventWriter& events_;
  TrackFailures& failures_;
  FrameOutbox* const outbox_;
  // Touched only on queue_.
  std::unique_ptr<WavWriter> wav_;
  PCMFrameAssembler assembler_;
  SerialQueue queue_;  // last: destroyed (drained) first
};

}  // namespace kavro::sonotap
