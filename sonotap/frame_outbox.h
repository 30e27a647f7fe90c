// sonotap/frame_outbox.h
// FrameOutbox gathers the frames that the recognition sinks of both sources
// make from one hand-off of audio and sends them on the frame socket in one
// write: a live capture then pays one system call (and one wake-up of the
// reader) per hand-off instead of one per frame. The bytes on the socket are
// those of the frames sent one by one, in the order they were added. A frame
// that does not go out whole gives its own `error` line ("audio IPC write
// failed: ..."), as a frame sent alone does.
// Threading: used by one thread at a time (the capture's audio worker); the
// socket and the event writer are owned by the caller and outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "sonotap/core/pcm_frame_assembler.h"
#include "sonotap/event_writer.h"
#include "sonotap/local_socket_writer.h"

namespace kavro::sonotap {

class FrameOutbox {
 public:
  FrameOutbox(LocalSocketWriter& socket, EventWriter& events) : socket_(socket), events_(events) {}
  FrameOutbox(const FrameOutbox&) = delete;
  FrameOutbox& operator=(const FrameOutbox&) = delete;

  // Encodes `frame` of `source` behind the frames added before it.
  void add(uint8_t source, const PCMFrame& frame);
  // Sends every frame added since the last flush; nothing when there is none.
  void flush();

  size_t pending_frames() const { return frame_ends_.size(); }

 private:
  LocalSocketWriter& socket_;
  EventWriter& events_;
  std::vector<uint8_t> bytes_;      // the encoded frames, kept between flushes
  std::vector<size_t> frame_ends_;  // where each frame's bytes end in bytes_
};

}  // namespace kavro::sonotap
