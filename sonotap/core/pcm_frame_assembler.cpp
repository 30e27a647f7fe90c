// sonotap/core/pcm_frame_assembler.cpp
#include "sonotap/core/pcm_frame_assembler.h"

#include <cassert>

namespace kavro::sonotap {
namespace {

constexpr uint64_t kGapLimitMs = 60000;  // gaps opening later than this are not filled

void put_le(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<PCMFrame> PCMFrameAssembler::append(std::span<const int16_t> samples,
                                                uint64_t chunk_start_ms) {
  if (!stream_start_ms_) stream_start_ms_ = chunk_start_ms;
  insert_silence_if_needed(chunk_start_ms);
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return drain_complete_frames();
}

std::vector<PCMFrame> PCMFrameAssembler::append_contiguous(std::span<const int16_t> samples) {
  if (!stream_start_ms_) stream_start_ms_ = 0;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return drain_complete_frames();
}

std::vector<PCMFrame> PCMFrameAssembler::finish() {
  if (!pending_.empty() && pending_.size() < kSamplesPerFrame) pending_.resize(kSamplesPerFrame, 0);
  return drain_complete_frames();
}

void PCMFrameAssembler::insert_silence_if_needed(uint64_t ms) {
  if (!stream_start_ms_) return;
  const uint64_t rel = ms > *stream_start_ms_ ? ms - *stream_start_ms_ : 0;
  if (rel > kGapLimitMs) return;
  const int64_t expected = static_cast<int64_t>(sequence_ * kSamplesPerFrame + pending_.size());
  const int64_t gap = static_cast<int64_t>(rel) * 16 - expected;
  if (gap < static_cast<int64_t>(kSamplesPerFrame)) return;
  pending_.insert(pending_.end(), static_cast<size_t>(gap), 0);
}

std::vector<PCMFrame> PCMFrameAssembler::drain_complete_frames() {
  std::vector<PCMFrame> frames;
  size_t used = 0;
  while (pending_.size() - used >= kSamplesPerFrame) {
    PCMFrame frame;
    frame.sequence = sequence_;
    frame.elapsed_ms = stream_start_ms_.value_or(0) + sequence_ * 20;
    frame.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(used),
                         pending_.begin() + static_cast<std::ptrdiff_t>(used + kSamplesPerFrame));
    frames.push_back(std::move(frame));
    used += kSamplesPerFrame;
    ++sequence_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return frames;
}

std::vector<uint8_t> encode_frame(uint8_t source, uint64_t sequence, uint64_t elapsed_ms,
                                  std::span<const int16_t> samples) {
  std::vector<uint8_t> out;
  append_encoded_frame(out, source, sequence, elapsed_ms, samples);
  return out;
}

void append_encoded_frame(std::vector<uint8_t>& out, uint8_t source, uint64_t sequence,
                          uint64_t elapsed_ms, std::span<const int16_t> samples) {
  assert(samples.size() * 2 <= 65535 && "payload too long for the length field");
  const size_t start = out.size();
  out.resize(start + kFrameHeaderBytes + samples.size() * 2);
  uint8_t* p = out.data() + start;
  *p++ = source;
  put_le(p, sequence, 8);
  put_le(p + 8, elapsed_ms, 8);
  put_le(p + 16, samples.size() * 2, 2);
  p += 18;
  for (int16_t s : samples) {
    put_le(p, static_cast<uint16_t>(s), 2);
    p += 2;
  }
}

}  // namespace kavro::sonotap
