// audio/wav_inspect.h
// Reads the header of a WAV track: its sample format and where its samples lie,
// and the format the capture program gives each of its track files. Plain
// blocking reads on the calling thread; no state is kept between calls.
//
//   Result<wav::WavInfo> info = wav::inspect(folder / "mic.wav");
//   if (info.ok()) read info->data_len bytes from info->data_offset;
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/status.h"

namespace kavro::audio_contract::wav {

inline constexpr std::string_view kSampleFormatInt = "int";      // integer PCM
inline constexpr std::string_view kSampleFormatFloat = "float";  // IEEE floating point

// The format of a track. `sample_format` is one of the two constants above.
struct WavFormat {
  std::string_view sample_format = kSampleFormatInt;
  std::uint32_t sample_rate = 0;  // samples per second per channel
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;

  friend bool operator==(const WavFormat&, const WavFormat&) = default;
};

// What `inspect` found: the format, then where the samples are.
struct WavInfo {
  std::string_view sample_format = kSampleFormatInt;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  // Byte offset of the first sample byte (after the data chunk's 8-byte header).
  std::uint64_t data_offset = 0;
  // Sample bytes present in the file; never more than file length - data_offset.
  std::uint64_t data_len = 0;
  // The data chunk's size field as stored.
  std::uint64_t declared_data_len = 0;

  WavFormat format() const { return {sample_format, sample_rate, channels, bits_per_sample}; }
  friend bool operator==(const WavInfo&, const WavInfo&) = default;
};

// The most bytes of a file that `inspect` looks at.
inline constexpr std::size_t kInspectLimit = 65536;

// Reads the first 64 KiB of the file at `path` and walks its RIFF chunks. Fails
// with the operating system's text, or "not a readable WAV: <path>" for a file
// without a usable "fmt " and "data" chunk there. Reads only.
Result<WavInfo> inspect(const std::filesystem::path& path);

// The format the capture program writes for the track `file_name` in `folder`,
// or nothing for a name that is not one of its tracks. Only "master.wav" looks
// at the folder (its channel count depends on the sibling tracks). Never fails.
std::optional<WavFormat> capture_track_format(std::string_view file_name,
                                              const std::filesystem::path& folder);

}  // namespace kavro::audio_contract::wav
