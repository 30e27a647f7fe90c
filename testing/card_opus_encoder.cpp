// testing/card_opus_encoder.cpp
#include "testing/card_opus_encoder.h"

#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace kavro::testing {

// Uses one encoder for the whole stream, so the encoder state and the tone's phase carry across
// frames. Throws std::runtime_error if the encoder cannot be created or if any frame encodes to a
// size other than kCardFrameBytes.
std::vector<uint8_t> card_opus_stream(int frames, int amplitude) {
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> enc(
      opus_encoder_create(16000, 2, OPUS_APPLICATION_VOIP, &error), opus_encoder_destroy);
  if (!enc || error != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(16000));
  opus_encoder_ctl(enc.get(), OPUS_SET_VBR(0));
  std::vector<uint8_t> out;
  // Holds interleaved left/right samples: 640 per channel, so 1280 values per frame, with both
  // channels equal.
  std::vector<int16_t> pcm(2 * kCardFrameSamples);
  // Sample index that keeps counting across frames, so the sine has no jump at frame edges (a 440
  // Hz period is about 36.4 samples at 16 kHz).
  long t = 0;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < kCardFrameSamples; ++i, ++t) {
      const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * t / 16000.0));
      pcm[2 * i] = v;
      pcm[2 * i + 1] = v;
    }
    uint8_t packet[kCardFrameBytes];
    const int n = opus_encode(enc.get(), pcm.data(), kCardFrameSamples, packet, kCardFrameBytes);
    // At a constant 16000 b/s, a 40 ms frame is 16000 × 0.04 = 640 bits, which is 80 bytes. A
    // negative libopus error code also fails here.
    if (n != kCardFrameBytes) throw std::runtime_error("opus frame is not 80 bytes");
    out.insert(out.end(), packet, packet + n);
  }
  return out;
}

}  // namespace kavro::testing
