// audio/wav_repair.cpp
#include "audio/wav_repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "audio/posix_file.h"
#include "base/os_error.h"

namespace kavro::audio_contract::wav {
namespace {

constexpr std::uint64_t kMaxSize = 4294967295u;

void put_id(unsigned char* at, const char (&id)[5]) { std::memcpy(at, id, 4); }

void put_u16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* at, std::uint32_t v) {
  put_u16(at, static_cast<std::uint16_t>(v));
  put_u16(at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::array<unsigned char, kHeaderSize> canonical_header(const WavFormat& format,
                                                        std::uint64_t data_size) {
  const auto data = static_cast<std::uint32_t>(std::min(data_size, kMaxSize));
  const auto riff = static_cast<std::uint32_t>(std::min<std::uint64_t>(data + 36ull, kMaxSize));
  // Byte rate and block align wrap in their field widths, as the fields do.
  const std::uint32_t byte_rate =
      format.sample_rate * format.channels * format.bits_per_sample / 8u;
  const auto block_align = static_cast<std::uint16_t>(
      static_cast<std::uint16_t>(format.channels * format.bits_per_sample) / 8u);

  std::array<unsigned char, kHeaderSize> h{};
  put_id(&h[0], "RIFF");
  put_u32(&h[4], riff);
  put_id(&h[8], "WAVE");
  put_id(&h[12], "fmt ");
  put_u32(&h[16], 16);
  put_u16(&h[20], format.sample_format == kSampleFormatFloat ? 3 : 1);
  put_u16(&h[22], format.channels);
  put_u32(&h[24], format.sample_rate);
  put_u32(&h[28], byte_rate);
  put_u16(&h[32], block_align);
  put_u16(&h[34], format.bits_per_sample);
  put_id(&h[36], "data");
  put_u32(&h[40], data);
  return h;
}

Status repair_header(const std::filesystem::path& path, const WavFormat& format) {
  KAVRO_ASSIGN_OR_RETURN(const std::uint64_t len, file_length(path));
  const auto header = canonical_header(format, len > kHeaderSize ? len - kHeaderSize : 0);

  // Never created or truncated: open_file refuses O_CREAT and O_TRUNC.
  KAVRO_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_WRONLY));
  KAVRO_RETURN_IF_ERROR(write_all_at(fd.get(), header.data(), header.size(), 0));
  if (retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) return os_error(errno);
  return fd.close();
}

Result<bool> repair_if_stale(const std::filesystem::path& path) {
  KAVRO_ASSIGN_OR_RETURN(const WavInfo info, inspect(path));
  // Float files are written by other programs; their sizes are left as they are.
  if (info.sample_format != kSampleFormatInt) return false;
  KAVRO_ASSIGN_OR_RETURN(const std::uint64_t len, file_length(path));
  if (info.data_offset != kHeaderSize) return false;
  if (info.declared_data_len + kHeaderSize == len) return false;
  KAVRO_RETURN_IF_ERROR(repair_header(path, info.format()));
  return true;
}

Result<bool> rebuild_zeroed_header(const std::filesystem::path& path, const WavFormat& expected) {
  KAVRO_ASSIGN_OR_RETURN(const std::uint64_t len, file_length(path));
  if (len < kHeaderSize) return false;
  std::string head;
  {
    KAVRO_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK));
    KAVRO_ASSIGN_OR_RETURN(std::size_t got, read_up_to(fd.get(), kHeaderSize, head));
    // The file shrank since its length was taken.
    if (got < kHeaderSize) return Error("unexpected end of file while reading the header");
  }
  if (std::any_of(head.begin(), head.end(), [](char c) { return c != 0; })) return false;
  KAVRO_RETURN_IF_ERROR(repair_header(path, expected));
  return true;
}

}  // namespace kavro::audio_contract::wav
