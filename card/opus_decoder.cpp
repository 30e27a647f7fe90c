// card/opus_decoder.cpp
#include "card/opus_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "card/opus_library.h"

namespace kavro::card {
namespace {

// Both the decoder's output rate and the rate written into the WAV header.
constexpr int kSampleRate = 16000;
// Scratch room in int16 values for one decoded frame. Stereo gets 3840 / 2 = 1920 samples per
// channel, which is 120 ms at 16 kHz.
constexpr size_t kScratch = 3840;

// Gathers small writes into 8192 bytes before a write(2) on an fd it does not own. Nothing flushes
// on destruction, so callers finish with flush() or write_through().
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  Status write(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      // Copies only what fits, and flushes each time the buffer fills, so input of any length
      // passes in 8192-byte chunks.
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
    KAVRO_RETURN_IF_ERROR(write_all(buffer_.data(), used_));
    // used_ is reset only after a successful write, so the buffered bytes remain after an error.
    used_ = 0;
    return Status::Ok();
  }
  // Flushes what is buffered, then writes `data` without copying it.
  Status write_through(const void* data, size_t size) {
    KAVRO_RETURN_IF_ERROR(flush());
    return write_all(static_cast<const uint8_t*>(data), size);
  }

 private:
  // write(2) may write less than asked, so the loop continues from `done`. EINTR is retried, and
  // any other failure returns errno's text.
  Status write_all(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = retry_on_eintr([&] { return ::write(fd_, data + done, size - done); });
      if (n < 0) return os_error(errno);
      done += static_cast<size_t>(n);
    }
    return Status::Ok();
  }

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

// The decoder is released through the loaded library's function table, the same one that created
// it.
void CardOpusDecoder::Free::operator()(OpusDecoder* d) const { opus->opus_decoder_destroy(d); }

CardOpusDecoder::CardOpusDecoder(const OpusLibrary& opus, OpusDecoder* decoder, bool stereo,
                                 size_t frame_size)
    : opus_(&opus),
      decoder_(decoder, Free{&opus}),
      stereo_(stereo),
      frame_size_(std::max<size_t>(1, frame_size)) {}
CardOpusDecoder::CardOpusDecoder(CardOpusDecoder&&) noexcept = default;
CardOpusDecoder& CardOpusDecoder::operator=(CardOpusDecoder&&) noexcept = default;
CardOpusDecoder::~CardOpusDecoder() = default;

// Fails first if the library cannot be opened. The decoder is created for 16 kHz with 2 or 1
// channels. A decoder returned together with an error is destroyed before the error is reported.
Result<CardOpusDecoder> CardOpusDecoder::create(bool stereo, size_t frame_size) {
  KAVRO_ASSIGN_OR_RETURN(const OpusLibrary* opus, opus_library());
  int error = OPUS_OK;
  OpusDecoder* decoder = opus->opus_decoder_create(kSampleRate, stereo ? 2 : 1, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    if (decoder != nullptr) opus->opus_decoder_destroy(decoder);
    return Error(std::string("opus_decoder_create: ") + opus->opus_strerror(error));
  }
  return CardOpusDecoder(*opus, decoder, stereo, frame_size);
}

// Example with 80-byte frames: pushing 79 bytes returns nothing and keeps 79 pending. Pushing 1
// byte more decodes that frame. Pushing 200 bytes to an empty decoder decodes two frames and keeps
// 40.
std::vector<int16_t> CardOpusDecoder::push(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out;
  // A frame begun by an earlier push is completed first; the rest is decoded
  // where it lies, and only a last partial frame is kept.
  if (!pending_.empty()) {
    // Takes only enough bytes to complete the pending frame. If they do not reach a whole frame,
    // everything stays pending.
    const size_t take = std::min(bytes.size(), frame_size_ - pending_.size());
    pending_.insert(pending_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (pending_.size() < frame_size_) return out;
  }
  // Counts the completed pending frame plus the whole frames in what remains.
  const size_t frames = (pending_.empty() ? 0 : 1) + bytes.size() / frame_size_;
  if (frames > 0) {
    // Room for every frame at the first one's length, so the output grows once.
    const uint8_t* first = pending_.empty() ? bytes.data() : pending_.data();
    // The first frame's per-channel sample count sizes the reservation. A refused frame gives a
    // negative count, and 640 is used instead.
    const int per_frame =
        opus_->opus_packet_get_nb_samples(first, static_cast<opus_int32>(frame_size_), kSampleRate);
    out.reserve(frames * static_cast<size_t>(per_frame > 0 ? per_frame : 640));
  }
  if (!pending_.empty()) {
    decode_frame(pending_.data(), out);
    pending_.clear();
  }
  size_t pos = 0;
  for (; bytes.size() - pos >= frame_size_; pos += frame_size_)
    decode_frame(bytes.data() + pos, out);
  // Keeps the tail shorter than one frame for the next push. A tail of 0 bytes leaves pending_
  // empty.
  pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
  return out;
}

void CardOpusDecoder::decode_frame(const uint8_t* frame, std::vector<int16_t>& out) {
  const int channels = stereo_ ? 2 : 1;
  std::array<int16_t, kScratch> scratch;  // only what the decoder wrote is read
  // Passes at most kScratch / channels samples per channel, so libopus never writes past the
  // scratch.
  const int per_channel =
      opus_->opus_decode(decoder_.get(), frame, static_cast<opus_int32>(frame_size_),
                         scratch.data(), static_cast<int>(kScratch) / channels, 0);
  size_t values;
  if (per_channel >= 0) {
    values = std::min(static_cast<size_t>(per_channel) * static_cast<size_t>(channels), kScratch);
  } else {
    // A refused frame becomes zeros: min(frame / 2, 120) x 16 per channel. With 80-byte frames
    // that is 40 x 16 = 640 per channel, which gives 640 mono samples whether stereo or mono. A
    // 1-byte frame gives 0.
    values = std::min(std::min<size_t>(frame_size_ / 2, 120) * 16 * static_cast<size_t>(channels),
                      kScratch);
    std::fill_n(scratch.begin(), values, int16_t{0});
  }
  if (!stereo_) {
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(values));
    return;
  }
  // Stereo output is averaged pair by pair in place of the appended samples. int32 sums keep
  // -32768 + -32768 from overflowing, and the division rounds toward zero.
  const size_t start = out.size();
  out.resize(start + values / 2);
  int16_t* mono = out.data() + start;
  for (size_t i = 0; i + 1 < values; i += 2) {
    mono[i / 2] = static_cast<int16_t>((int32_t{scratch[i]} + int32_t{scratch[i + 1]}) / 2);
  }
}

std::vector<int16_t> stereo_to_mono(std::span<const int16_t> interleaved) {
  std::vector<int16_t> out;
  out.reserve(interleaved.size() / 2);
  // Stops before a lone last value. Example: (-3, 0) gives -3 / 2 = -1.
  for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    out.push_back(
        static_cast<int16_t>((int32_t{interleaved[i]} + int32_t{interleaved[i + 1]}) / 2));
  }
  return out;
}

Status write_wav(const std::filesystem::path& path, std::span<const int16_t> samples) {
  const uint64_t data_bytes = uint64_t{2} * samples.size();
  // The RIFF size field holds 36 + data bytes, so more than about 2^31 samples are refused before
  // the file is opened.
  if (36 + data_bytes > 0xffffffffull) return InvalidArgument("recording is too large for WAV");
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return os_error(errno);
  // A 44-byte header: a RIFF size of 36 + data, a 16-byte fmt chunk, PCM format 1, one channel,
  // 16000 Hz, 32000 bytes per second, 2-byte blocks, 16 bits, and the data size.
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
  // On a little-endian host, the samples go straight from the span after the buffered header is
  // flushed.
  if constexpr (std::endian::native == std::endian::little) {
    // The samples are already in the file's byte order.
    return out.write_through(samples.data(), samples.size_bytes());
  } else {
    // Otherwise each sample is written low byte first through the buffer, and a final flush writes
    // the rest.
    for (int16_t sample : samples) {
      uint8_t le[2];
      put_u16(le, static_cast<uint16_t>(sample));
      if (Status s = out.write(le, 2); !s.ok()) return s;
    }
    return out.flush();
  }
}

}  // namespace kavro::card
