// card/opus_decoder.cpp
#include "card/opus_decoder.h"

#include <fcntl.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace kavro::card {
namespace {

constexpr int kSampleRate = 16000;
constexpr size_t kScratch = 3840;

class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  Status write(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const size_t n = std::min(size, buffer_.size() - used_);
      std::copy_n(p, n, buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ += n;
      p += n;
      size -= n;
      if (used_ == buffer_.size()) {
        if (Status s = flush(); !s.ok()) return s;
      }
    }
    return Status::Ok();
  }
  Status flush() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t n =
          retry_on_eintr([&] { return ::write(fd_, buffer_.data() + done, used_ - done); });
      if (n < 0) return os_error(errno);
      done += static_cast<size_t>(n);
    }
    used_ = 0;
    return Status::Ok();
  }

 private:
  int fd_;
  std::array<uint8_t, 8192> buffer_{};
  size_t used_ = 0;
};

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void CardOpusDecoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

CardOpusDecoder::CardOpusDecoder(OpusDecoder* decoder, bool stereo, size_t frame_size)
    : decoder_(decoder), stereo_(stereo), frame_size_(std::max<size_t>(1, frame_size)) {}
CardOpusDecoder::CardOpusDecoder(CardOpusDecoder&&) noexcept = default;
CardOpusDecoder& CardOpusDecoder::operator=(CardOpusDecoder&&) noexcept = default;
CardOpusDecoder::~CardOpusDecoder() = default;

Result<CardOpusDecoder> CardOpusDecoder::create(bool stereo, size_t frame_size) {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, stereo ? 2 : 1, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return Error(std::string("opus_decoder_create: ") + opus_strerror(error));
  }
  return CardOpusDecoder(decoder, stereo, frame_size);
}

std::vector<int16_t> CardOpusDecoder::push(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  const int channels = stereo_ ? 2 : 1;
  std::vector<int16_t> out;
  std::array<int16_t, kScratch> scratch;
  size_t pos = 0;
  while (pending_.size() - pos >= frame_size_) {
    scratch.fill(0);
    const int per_channel =
        opus_decode(decoder_.get(), pending_.data() + pos, static_cast<opus_int32>(frame_size_),
                    scratch.data(), static_cast<int>(kScratch) / channels, 0);
    size_t values;
    if (per_channel >= 0) {
      values = static_cast<size_t>(per_channel) * static_cast<size_t>(channels);
    } else {
      values = std::min<size_t>(frame_size_ / 2, 120) * 16 * static_cast<size_t>(channels);
    }
    values = std::min(values, kScratch);
    if (stereo_) {
      std::vector<int16_t> mono = stereo_to_mono(std::span<const int16_t>(scratch.data(), values));
      out.insert(out.end(), mono.begin(), mono.end());
    } else {
      out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(values));
    }
    pos += frame_size_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

std::vector<int16_t> stereo_to_mono(std::span<const int16_t> interleaved) {
  std::vector<int16_t> out;
  out.reserve(interleaved.size() / 2);
  for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    out.push_back(
        static_cast<int16_t>((int32_t{interleaved[i]} + int32_t{interleaved[i + 1]}) / 2));
  }
  return out;
}

Status write_wav(const std::filesystem::path& path, std::span<const int16_t> samples) {
  const uint64_t data_bytes = uint64_t{2} * samples.size();
  if (36 + data_bytes > 0xffffffffull) return InvalidArgument("recording is too large for WAV");
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return os_error(errno);
  uint8_t header[44];
  std::copy_n("RIFF", 4, header);
  put_u32(header + 4, static_cast<uint32_t>(36 + data_bytes));
  std::copy_n("WAVEfmt ", 8, header + 8);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);
  put_u16(header + 22, 1);
  put_u32(header + 24, kSampleRate);
  put_u32(header + 28, kSampleRate * 2);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::copy_n("data", 4, header + 36);
  put_u32(header + 40, static_cast<uint32_t>(data_bytes));
  BufferedFile out(fd.get());
  if (Status s = out.write(header, sizeof header); !s.ok()) return s;
  for (int16_t sample : samples) {
    uint8_t le[2];
    put_u16(le, static_cast<uint16_t>(sample));
    if (Status s = out.write(le, 2); !s.ok()) return s;
  }
  return out.flush();
}

}  // namespace kavro::card
