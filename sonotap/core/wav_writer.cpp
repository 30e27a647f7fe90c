// sonotap/core/wav_writer.cpp
#include "sonotap/core/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/os_error.h"

namespace kavro::sonotap {
namespace {

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes all of [data, data + size) at `offset`; returns the bytes written and
// sets errno when that is less than size.
size_t pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = retry_on_eintr(
        [&] { return ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done)); });
    // A failed pwrite leaves its own errno for the caller.
    if (n < 0) return done;
    // A zero-byte write would otherwise loop forever; ENOSPC gives the caller an error to report.
    if (n == 0) {
      errno = ENOSPC;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

std::array<uint8_t, WavWriter::kHeaderBytes> WavWriter::header(uint64_t sample_frames,
                                                               uint32_t sample_rate,
                                                               uint16_t channels) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  const uint64_t frame_bytes = uint64_t{channels} * 2;
  // Saturate instead of overflowing for absurd frame counts.
  uint64_t data_size =
      sample_frames > kMax32 ? kMax32 : std::min(sample_frames * frame_bytes, kMax32);
  // 36 = the 4-byte form id + the 24-byte format chunk + the 8-byte data chunk header; e.g. 3
  // stereo frames give data 12 and RIFF 48.
  uint64_t riff_size = std::min(data_size + 36, kMax32);
  std::array<uint8_t, kHeaderBytes> h{};
  std::copy_n("RIFF", 4, h.begin());
  put_u32(&h[4], static_cast<uint32_t>(riff_size));
  std::copy_n("WAVE", 4, h.begin() + 8);
  std::copy_n("fmt ", 4, h.begin() + 12);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], channels);
  put_u32(&h[24], sample_rate);
  // Byte rate for 16-bit samples; 48000 Hz stereo gives 192000.
  put_u32(&h[28], static_cast<uint32_t>(uint64_t{sample_rate} * channels * 2));
  put_u16(&h[32], static_cast<uint16_t>(channels * 2));
  put_u16(&h[34], 16);
  std::copy_n("data", 4, h.begin() + 36);
  put_u32(&h[40], static_cast<uint32_t>(data_size));
  return h;
}

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                     uint32_t sample_rate, uint16_t channels) {
  // Keeps the frame size nonzero; append_locked and append_silence_locked divide and multiply by
  // channels_.
  if (channels == 0) channels = 1;
  int fd = retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
  if (fd < 0) return os_error(errno);
  // The all-zero header stays in place until close() overwrites it, so a writer that never closes
  // leaves a zero header in front of the samples.
  const std::array<uint8_t, kHeaderBytes> zeros{};
  if (pwrite_all(fd, zeros.data(), zeros.size(), 0) != zeros.size()) {
    // errno is read before close(), which may change it.
    Status failure = os_error(errno);
    ::close(fd);
    return failure;
  }
  return std::unique_ptr<WavWriter>(new WavWriter(path, fd, sample_rate, channels));
}

WavWriter::WavWriter(std::filesystem::path path, int fd, uint32_t sample_rate, uint16_t channels)
    : path_(std::move(path)), sample_rate_(sample_rate), channels_(channels), fd_(fd) {}

WavWriter::~WavWriter() {
  std::lock_guard lock(mu_);
  // Destructor: no header is written here, so an unclosed track keeps its zero header.
  if (fd_ >= 0) ::close(fd_);
}

uint64_t WavWriter::sample_frames() const {
  std::lock_guard lock(mu_);
  return sample_frames_;
}

bool WavWriter::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status WavWriter::report_locked(Status failure) {
  // Ok passes through unchanged; once a failure has been returned, later failures are swallowed so
  // the caller hears of only the first.
  if (failure.ok() || failed_) return Status::Ok();
  failed_ = true;
  return failure;
}

Status WavWriter::append_locked(const int16_t* values, size_t count) {
  const size_t size = count * 2;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(values);
  // On a little-endian host the int16 array already has the file's byte layout and is written in
  // place; only other hosts copy into bytes_.
  if constexpr (std::endian::native != std::endian::little) {
    bytes_.resize(size);
    for (size_t i = 0; i < count; ++i) {
      const auto v = static_cast<uint16_t>(values[i]);
      bytes_[2 * i] = static_cast<uint8_t>(v);
      bytes_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    bytes = bytes_.data();
  }
  // Positioned at the header plus the bytes counted so far, so after a partial failure the next
  // append overwrites the uncounted tail instead of leaving it in the middle.
  const size_t written = pwrite_all(fd_, bytes, size, kHeaderBytes + data_bytes_);
  // Count the whole frames that reached the file; the next write overwrites
  // the rest.
  const uint64_t frame_bytes = uint64_t{channels_} * 2;
  if (written == size) {
    data_bytes_ += written;
    sample_frames_ += count / channels_;
    start_writeback_locked();
    return Status::Ok();
  }
  // errno is still pwrite_all's error here.
  Status failure = os_error(errno);
  // Rounds the written bytes down to whole frames: stereo with 10 of 12 bytes written counts 2
  // frames and 8 bytes, and the 2 extra bytes are overwritten later.
  const uint64_t frames = written / frame_bytes;
  sample_frames_ += frames;
  data_bytes_ += frames * frame_bytes;
  return failure;
}

void WavWriter::start_writeback_locked() {
  // Hand each written MiB to the kernel's write-back at once (it does not
  // wait), so that the sync at close finds little left to write.
  constexpr uint64_t kWritebackBytes = uint64_t{1} << 20;
  const uint64_t end = kHeaderBytes + data_bytes_;
  // writeback_from_ starts at 0, so the first range also covers the header; smaller remainders
  // wait until a full MiB has built up.
  if (end - writeback_from_ < kWritebackBytes) return;
  (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(end - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = end;
}

Status WavWriter::append_silence_locked(uint64_t frames) {
  constexpr size_t kChunkValues = 16384;
  // One shared zero buffer serves every writer; silence is written in 16384-value pieces so a long
  // gap needs no large allocation.
  static const std::vector<int16_t> zeros(kChunkValues, 0);
  uint64_t values = frames * channels_;
  while (values > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(values, kChunkValues));
    Status s = append_locked(zeros.data(), n);
    // append_locked has already counted the frames that reached the file before the failure.
    if (!s.ok()) return s;
    values -= n;
  }
  return Status::Ok();
}

Status WavWriter::write(std::span<const int16_t> samples, uint64_t first_frame_elapsed_ms) {
  std::lock_guard lock(mu_);
  if (closed_ || samples.empty()) return Status::Ok();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t product;
  // On overflow the product saturates instead of wrapping to a small, wrong target frame.
  if (__builtin_mul_overflow(first_frame_elapsed_ms, uint64_t{sample_rate_}, &product)) {
    product = kMax;
  }
  // E.g. 40 ms at 16000 Hz gives 640000 / 1000 = frame 640; 15 ms at 48000 Hz gives frame 720.
  const uint64_t target = product / 1000;
  // A target at or behind the end needs no silence; the block is appended, never written over
  // earlier frames.
  if (sample_frames_ < target) {
    Status s = append_silence_locked(target - sample_frames_);
    if (!s.ok()) return report_locked(std::move(s));
  }
  return report_locked(append_locked(samples.data(), samples.size()));
}

Status WavWriter::write_contiguous(std::span<const int16_t> samples) {
  std::lock_guard lock(mu_);
  if (closed_ || samples.empty()) return Status::Ok();
  return report_locked(append_locked(samples.data(), samples.size()));
}

Status WavWriter::close() {
  std::lock_guard lock(mu_);
  if (closed_) return Status::Ok();
  // Set before the I/O, so a close that fails is not retried and every later write or close is a
  // no-op.
  closed_ = true;
  Status result = Status::Ok();
  // Only frames counted as written enter the header, so a failed write leaves the header
  // consistent with the data that is in the file.
  const auto h = header(sample_frames_, sample_rate_, channels_);
  if (pwrite_all(fd_, h.data(), h.size(), 0) != h.size()) {
    if (result.ok()) result = os_error(errno);
  } else if (::fsync(fd_) != 0 && result.ok()) {
    result = os_error(errno);
  }
  // The descriptor is closed even when an earlier step failed; the first error is the one kept.
  if (::close(fd_) != 0 && result.ok()) result = os_error(errno);
  fd_ = -1;
  // When a write failure was already reported, close returns ok even if it failed too.
  return report_locked(std::move(result));
}

}  // namespace kavro::sonotap
