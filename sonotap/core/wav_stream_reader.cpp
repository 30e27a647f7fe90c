// sonotap/core/wav_stream_reader.cpp
#include "sonotap/core/wav_stream_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace kavro::sonotap {
namespace {

uint16_t stream_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t stream_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads exactly `size` bytes at `offset`.
Status read_exact_at(int fd, uint8_t* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n =
        retry_on_eintr([&] { return ::pread(fd, out, size, static_cast<off_t>(offset)); });
    if (n < 0) return os_error(errno);
    if (n == 0) return Status(StatusCode::kCorruption, "the track ends before its samples do");
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Status::Ok();
}

}  // namespace

std::optional<WavStreamReader> WavStreamReader::open(const std::filesystem::path& path) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= 44) return std::nullopt;
  uint8_t header[12];
  if (!read_exact_at(fd.get(), header, sizeof header, 0).ok()) return std::nullopt;
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  WavStreamReader reader;
  uint64_t chunk = 12;
  while (chunk + 8 <= size) {
    uint8_t head[8];
    if (!read_exact_at(fd.get(), head, sizeof head, chunk).ok()) return std::nullopt;
    const uint64_t chunk_size = stream_u32(head + 4);
    const uint64_t body = chunk + 8;
    const uint64_t body_end = std::min(body + chunk_size, size);
    const uint64_t body_len = body_end - body;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (body_len < 16) return std::nullopt;
      uint8_t format[16];
      if (!read_exact_at(fd.get(), format, sizeof format, body).ok()) return std::nullopt;
      if (stream_u16(format + 14) != 16) return std::nullopt;
      reader.channels_ = stream_u16(format + 2);
      reader.sample_rate_ = static_cast<int>(std::min<uint32_t>(stream_u32(format + 4), INT32_MAX));
    } else if (std::memcmp(head, "data", 4) == 0) {
      const uint64_t count = body_len / 2;
      if (count > 0) {
        reader.segments_.push_back({body, count});
        reader.sample_count_ += count;
      }
    }
    uint64_t next = body + chunk_size;
    if (next % 2 == 1) ++next;
    chunk = next;
  }
  if (reader.sample_rate_ <= 0 || reader.channels_ <= 0 || reader.sample_count_ == 0) {
    return std::nullopt;
  }
  reader.fd_ = std::move(fd);
  return reader;
}

Result<size_t> WavStreamReader::read(std::span<int16_t> out) {
  size_t written = 0;
  while (written < out.size() && segment_ < segments_.size()) {
    const Segment& s = segments_[segment_];
    const uint64_t n = std::min<uint64_t>(out.size() - written, s.count - segment_done_);
    auto* bytes = reinterpret_cast<uint8_t*>(out.data() + written);
    if (Status r = read_exact_at(fd_.get(), bytes, n * 2, s.offset + segment_done_ * 2); !r.ok()) {
      return r;
    }
    if constexpr (std::endian::native != std::endian::little) {
      for (uint64_t i = 0; i < n; ++i) {
        out[written + i] = static_cast<int16_t>(stream_u16(bytes + 2 * i));
      }
    }
    written += n;
    segment_done_ += n;
    if (segment_done_ == s.count) {
      ++segment_;
      segment_done_ = 0;
    }
  }
  return written;
}

}  // namespace kavro::sonotap
