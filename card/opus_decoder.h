// card/opus_decoder.h
// The card's audio is fixed-size Opus frames back to back without a container.
// CardOpusDecoder turns them into 16 kHz mono 16-bit samples; write_wav writes
// such samples as a mono 16 kHz WAV file. The only code that touches libopus,
// opened by the first decoder made (card/opus_library.h).
// A decoder belongs to one thread; write_wav is safe from any thread.
//
//   Result<CardOpusDecoder> d = CardOpusDecoder::create(/*stereo=*/true, 80);
//   std::vector<int16_t> pcm = d->push(bytes);  // whole frames only
//   Status s = write_wav(dir / "x.wav", pcm);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/status.h"

struct OpusDecoder;

namespace kavro::card {

struct OpusLibrary;  // card/opus_library.h

class CardOpusDecoder {
 public:
  // A decoder for 16 kHz output with 2 (stereo) or 1 channel; frames of
  // `frame_size` bytes (taken as at least 1). Failure: "opus_decoder_create: <libopus text>",
  // or the library's own when libopus cannot be opened.
  static Result<CardOpusDecoder> create(bool stereo, size_t frame_size);

  CardOpusDecoder(CardOpusDecoder&&) noexcept;
  CardOpusDecoder& operator=(CardOpusDecoder&&) noexcept;
  ~CardOpusDecoder();

  // Appends `bytes` and decodes every complete frame into mono samples; fewer
  // than one frame's bytes stay pending. A frame libopus refuses becomes
  // silence: (frame size / 2, at most 120) x 16 samples.
  std::vector<int16_t> push(std::span<const uint8_t> bytes);

  size_t frame_size() const { return frame_size_; }
  bool stereo() const { return stereo_; }
  size_t pending() const { return pending_.size(); }

 private:
  struct Free {
    const OpusLibrary* opus;
    void operator()(OpusDecoder* d) const;
  };
  CardOpusDecoder(const OpusLibrary& opus, OpusDecoder* decoder, bool stereo, size_t frame_size);
  // Decodes one whole frame at `frame` and appends its mono samples to `out`.
  void decode_frame(const uint8_t* frame, std::vector<int16_t>& out);

  const OpusLibrary* opus_;
  std::unique_ptr<OpusDecoder, Free> decoder_;
  bool stereo_;
  size_t frame_size_;
  std::vector<uint8_t> pending_;
};

// Each interleaved pair averaged (rounded toward zero); a lone last value is dropped.
std::vector<int16_t> stereo_to_mono(std::span<const int16_t> interleaved);

// A 16 kHz mono 16-bit PCM WAV (44-byte header). Refuses more samples than the
// 32-bit sizes hold with "recording is too large for WAV" before touching the
// file; file-system failures come back as the system's text.
Status write_wav(const std::filesystem::path& path, std::span<const int16_t> samples);

}  // namespace kavro::card
