// sonotap/recognition_sink.cpp
#include "sonotap/recognition_sink.h"

#include <cassert>

namespace kavro::sonotap {

RecognitionSink::RecognitionSink(uint8_t source, LocalSocketWriter& socket,
                                 std::unique_ptr<WavWriter> wav, EventWriter& events,
                                 TrackFailures& failures, SerialQueue& worker, FrameOutbox* outbox)
    : source_(source),
      socket_(socket),
      events_(events),
      failures_(failures),
      outbox_(outbox),
      wav_(std::move(wav)),
      queue_(source == 0 ? "app.kavro.capture.mic" : "app.kavro.capture.system", &worker) {}

void RecognitionSink::consume(std::vector<int16_t> samples, uint64_t first_frame_elapsed_ms) {
  queue_.post([this, samples = std::move(samples), first_frame_elapsed_ms] {
    failures_.note(wav_->write(samples, first_frame_elapsed_ms));
    send(assembler_.append(samples, first_frame_elapsed_ms));
  });
}

void RecognitionSink::consume_now(std::span<const int16_t> samples,
                                  uint64_t first_frame_elapsed_ms) {
  assert(queue_.is_current() && "consume_now() called off the sink's worker");
  failures_.note(wav_->write(samples, first_frame_elapsed_ms));
  send(assembler_.append(samples, first_frame_elapsed_ms));
}

void RecognitionSink::consume_contiguous(std::vector<int16_t> samples) {
  queue_.post([this, samples = std::move(samples)] {
    failures_.note(wav_->write_contiguous(samples));
    send(assembler_.append_contiguous(samples));
  });
}

void RecognitionSink::close() {
  queue_.sync([this] {
    send(assembler_.finish());
    if (outbox_) outbox_->flush();
    failures_.note(wav_->close());
  });
}

void RecognitionSink::send(const std::vector<PCMFrame>& frames) {
  for (const PCMFrame& frame : frames) {
    if (outbox_) {
      outbox_->add(source_, frame);
      continue;
    }
    Status sent = socket_.send(source_, frame.sequence, frame.elapsed_ms, frame.samples);
    if (!sent.ok()) events_.emit(error_event("audio IPC write failed: " + sent.message()));
  }
}

}  // namespace kavro::sonotap
