// sonotap/core/wav_reader.h
// Reads a 16-bit PCM WAV track whole into memory, walking its chunks: the
// format chunk gives rate and channels, every data chunk adds samples, other
// chunks are skipped, and a data size past the end is cut at the end. Any
// file it cannot use gives no reader; it never throws.
// A plain value; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kavro::sonotap {

struct WavReader {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved

  size_t frame_count() const { return channels > 0 ? samples.size() / channels : 0; }

  // Reads and parses the file at `path`.
  static std::optional<WavReader> open(const std::filesystem::path& path);
  // Parses the bytes of a whole file.
  static std::optional<WavReader> parse(std::span<const uint8_t> bytes);
};

}  // namespace kavro::sonotap
