// sonotap/core/pcm_frame_assembler.h
// The frame socket's unit: 20 ms of 16 kHz mono 16-bit audio. PCMFrameAssembler
// cuts one source's 16 kHz stream into numbered frames stamped with capture
// time (stream start + 20 ms × sequence), inserting silence for a gap of at
// least one frame within the stream's first 60 s. encode_frame() lays a frame
// out on the wire: 659 bytes, little-endian, no padding:
//   source u8 | sequence u64 | elapsedMs u64 | payload length u16 (640) | 320 × i16
// Value types, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro::sonotap {

struct PCMFrame {
  uint64_t sequence = 0;
  uint64_t elapsed_ms = 0;
  std::vector<int16_t> samples;  // 320 values in every frame the assembler makes
  friend bool operator==(const PCMFrame&, const PCMFrame&) = default;
};

class PCMFrameAssembler {
 public:
  static constexpr size_t kSamplesPerFrame = 320;
  static constexpr int kSampleRate = 16000;

  // Takes a chunk whose first sample lies at `chunk_start_ms`; returns the
  // frames it completes.
  std::vector<PCMFrame> append(std::span<const int16_t> samples, uint64_t chunk_start_ms);
  // Takes samples that follow the previous ones, with no time stamp.
  std::vector<PCMFrame> append_contiguous(std::span<const int16_t> samples);
  // Pads a partial frame with zeros and returns it (at most one frame).
  std::vector<PCMFrame> finish();

  uint64_t sequence() const { return sequence_; }
  size_t pending_samples() const { return pending_.size(); }

 private:
  void insert_silence_if_needed(uint64_t ms);
  std::vector<PCMFrame> drain_complete_frames();

  std::vector<int16_t> pending_;
  uint64_t sequence_ = 0;
  std::optional<uint64_t> stream_start_ms_;
};

constexpr size_t kFrameHeaderBytes = 19;
constexpr size_t kFramePayloadBytes = 640;
constexpr size_t kFrameBytes = kFrameHeaderBytes + kFramePayloadBytes;  // 659

// The wire form of a frame of `source` (0 microphone, 1 system audio). The
// payload is `samples` as little-endian 16-bit values; at most 32767 samples.
std::vector<uint8_t> encode_frame(uint8_t source, uint64_t sequence, uint64_t elapsed_ms,
                                  std::span<const int16_t> samples);
// The same wire form, appended to `out`.
void append_encoded_frame(std::vector<uint8_t>& out, uint8_t source, uint64_t sequence,
                          uint64_t elapsed_ms, std::span<const int16_t> samples);

}  // namespace kavro::sonotap
