// sonotap/core/wav_stream_reader.h
// Reads a 16-bit PCM WAV track a block at a time, for files too long to hold
// whole. open() walks the chunks as WavReader does (the format chunk gives
// rate and channels, every data chunk adds samples, other chunks are skipped,
// a data size past the end is cut at the end) but reads only the chunk
// headers; read() then returns the same interleaved samples WavReader would
// hold, in order. A file WavReader would refuse gives no reader; nothing throws.
// Owns its file descriptor; move-only; one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro::sonotap {

class WavStreamReader {
 public:
  static std::optional<WavStreamReader> open(const std::filesystem::path& path);

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  // Interleaved samples in the file (WavReader's samples.size()).
  uint64_t sample_count() const { return sample_count_; }
  uint64_t frame_count() const { return sample_count_ / static_cast<uint64_t>(channels_); }

  // Fills `out` with the next samples; returns how many it wrote, fewer than
  // out.size() only at the end. A read error, or a file cut short since
  // open(), is a failure.
  Result<size_t> read(std::span<int16_t> out);

 private:
  struct Segment {
    uint64_t offset = 0;  // of the first sample's byte
    uint64_t count = 0;   // samples
  };
  WavStreamReader() = default;

  UniqueFd fd_;
  int sample_rate_ = 0;
  int channels_ = 0;
  uint64_t sample_count_ = 0;
  std::vector<Segment> segments_;
  size_t segment_ = 0;         // the segment being read
  uint64_t segment_done_ = 0;  // samples of it already returned
};

}  // namespace kavro::sonotap
