// audio/wav_inspect.cpp
#include "audio/wav_inspect.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "audio/posix_file.h"

namespace kavro::audio_contract::wav {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 65534;

std::uint16_t u16_at(const std::string& b, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32_at(const std::string& b, std::uint64_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) | static_cast<std::uint32_t>(u16_at(b, at + 2))
                                                         << 16;
}

bool id_at(const std::string& b, std::uint64_t at, const char (&id)[5]) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

Status not_readable(const std::filesystem::path& path) {
  return Corruption("not a readable WAV: " + path.string());
}

}  // namespace

Result<WavInfo> inspect(const std::filesystem::path& path) {
  KAVRO_ASSIGN_OR_RETURN(const std::uint64_t file_len, file_length(path));

  // O_NONBLOCK keeps a FIFO at this path from blocking the open; it changes
  // nothing for a regular file.
  std::string buf;
  buf.reserve(kInspectLimit);
  {
    KAVRO_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK));
    KAVRO_ASSIGN_OR_RETURN(std::size_t got, read_up_to(fd.get(), kInspectLimit, buf));
    (void)got;
  }
  const std::uint64_t n = buf.size();

  if (n < 12 || !id_at(buf, 0, "RIFF") || !id_at(buf, 8, "WAVE")) return not_readable(path);
  const std::uint64_t riff_end =
      std::max<std::uint64_t>(std::min<std::uint64_t>(file_len, u32_at(buf, 4) + 8ull), 12);
  if (n < 20) return not_readable(path);

  std::optional<WavFormat> format;
  std::optional<std::uint64_t> data_offset;
  std::uint64_t declared = 0;
  std::uint64_t pos = 12;
  while (pos + 8 <= n) {
    const std::uint64_t size = u32_at(buf, pos + 4);
    const std::uint64_t body = pos + 8;
    if (id_at(buf, pos, "data")) {
      data_offset = body;
      declared = size;
    } else if (id_at(buf, pos, "fmt ")) {
      const std::uint64_t end = std::min({riff_end, body + size, n});
      const std::uint64_t readable = end > body ? end - body : 0;
      if (readable < 16) return not_readable(path);
      const std::uint16_t tag = u16_at(buf, body);
      WavFormat f;
      f.channels = u16_at(buf, body + 2);
      f.sample_rate = u32_at(buf, body + 4);
      f.bits_per_sample = u16_at(buf, body + 14);
      if (tag == kTagPcm) {
        f.sample_format = kSampleFormatInt;
      } else if (tag == kTagFloat) {
        f.sample_format = kSampleFormatFloat;
      } else if (tag == kTagExtensible) {
        if (readable < 25) return not_readable(path);
        // The sub-format GUID begins with the plain format tag.
        const unsigned char sub = static_cast<unsigned char>(buf[body + 24]);
        if (sub == kTagPcm) {
          f.sample_format = kSampleFormatInt;
        } else if (sub == kTagFloat) {
          f.sample_format = kSampleFormatFloat;
        } else {
          return not_readable(path);
        }
      } else {
        return not_readable(path);
      }
      if (f.channels == 0 || f.sample_rate == 0) return not_readable(path);
      format = f;
    }
    pos = body + size + (size % 2);
  }
  if (!format || !data_offset) return not_readable(path);

  const std::uint64_t available = file_len > *data_offset ? file_len - *data_offset : 0;
  WavInfo info;
  info.sample_format = format->sample_format;
  info.sample_rate = format->sample_rate;
  info.channels = format->channels;
  info.bits_per_sample = format->bits_per_sample;
  info.data_offset = *data_offset;
  info.declared_data_len = declared;
  info.data_len = (declared >= 1 && declared <= available) ? declared : available;
  return info;
}

std::optional<WavFormat> capture_track_format(std::string_view file_name,
                                              const std::filesystem::path& folder) {
  struct Track {
    std::string_view name;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  static constexpr std::array<Track, 5> kFixed = {{
      {"mic.wav", 16000, 1},
      {"system.wav", 16000, 1},
      {"mic_processed.wav", 16000, 1},
      {"mic_raw.wav", 48000, 1},
      {"system_raw.wav", 48000, 2},
  }};
  for (const Track& t : kFixed) {
    if (file_name == t.name) return WavFormat{kSampleFormatInt, t.rate, t.channels, 16};
  }
  if (file_name != "master.wav") return std::nullopt;

  // A dual-channel folder (processed or raw microphone track beside it) has a
  // stereo master. In a single-source folder both 16 kHz tracks exist whatever
  // was captured; the master is stereo only when system audio was, which is
  // when "system.wav" holds more than the 44 bytes of a writer that never got
  // a sample. A microphone-only capture leaves exactly those 44 bytes.
  std::uint16_t channels = 1;
  if (file_length(folder / "mic_processed.wav").ok() || file_length(folder / "mic_raw.wav").ok()) {
    channels = 2;
  } else if (Result<std::uint64_t> len = file_length(folder / "system.wav"); len.ok()) {
    channels = *len > 44 ? 2 : 1;
  }
  return WavFormat{kSampleFormatInt, 48000, channels, 16};
}

}  // namespace kavro::audio_contract::wav
