// sonotap/core/wav_reader.cpp
#include "sonotap/core/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace kavro::sonotap {
namespace {

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::optional<WavReader> WavReader::open(const std::filesystem::path& path) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  // One allocation of the file's size instead of growing by doubling.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  if (!read_all(fd.get(), bytes).ok()) return std::nullopt;  // a folder, an I/O error
  return parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<WavReader> WavReader::parse(std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  if (size <= 44) return std::nullopt;
  const uint8_t* data = bytes.data();
  if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  WavReader reader;
  uint64_t chunk = 12;
  while (chunk + 8 <= size) {
    const uint8_t* id = data + chunk;
    const uint64_t chunk_size = get_u32(data + chunk + 4);
    const uint64_t body = chunk + 8;
    const uint64_t body_end = std::min(body + chunk_size, size);
    const uint64_t body_len = body_end - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (body_len < 16) return std::nullopt;
      if (get_u16(data + body + 14) != 16) return std::nullopt;
      reader.channels = get_u16(data + body + 2);
      reader.sample_rate =
          static_cast<int>(std::min<uint32_t>(get_u32(data + body + 4), INT32_MAX));
    } else if (std::memcmp(id, "data", 4) == 0 && body_len >= 2) {
      // An empty data chunk adds nothing (and memcpy may not take the null
      // pointer of an empty vector).
      const uint64_t count = body_len / 2;
      const size_t at = reader.samples.size();
      reader.samples.resize(at + count);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(reader.samples.data() + at, data + body, count * 2);
      } else {
        for (uint64_t i = 0; i < count; ++i) {
          reader.samples[at + i] = static_cast<int16_t>(get_u16(data + body + 2 * i));
        }
      }
    }
    uint64_t next = body + chunk_size;
    if (next % 2 == 1) ++next;
    chunk = next;
  }
  if (reader.sample_rate <= 0 || reader.channels <= 0 || reader.samples.empty()) {
    return std::nullopt;
  }
  return reader;
}

}  // namespace kavro::sonotap
