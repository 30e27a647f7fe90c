// sonotap/frame_outbox.cpp
#include "sonotap/frame_outbox.h"

namespace kavro::sonotap {

void FrameOutbox::add(uint8_t source, const PCMFrame& frame) {
  append_encoded_frame(bytes_, source, frame.sequence, frame.elapsed_ms, frame.samples);
  frame_ends_.push_back(bytes_.size());
}

void FrameOutbox::flush() {
  if (frame_ends_.empty()) return;
  size_t written = 0;
  const Status sent = socket_.send_encoded(bytes_, written);
  if (!sent.ok()) {
    for (size_t end : frame_ends_) {
      if (end > written) events_.emit(error_event("audio IPC write failed: " + sent.message()));
    }
  }
  bytes_.clear();
  frame_ends_.clear();
}

}  // namespace kavro::sonotap
