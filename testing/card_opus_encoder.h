// testing/card_opus_encoder.h
// Makes card audio for tests: libopus's encoder at 16 kHz stereo, 40 ms
// frames, constant 16 kb/s, so every frame is exactly 80 bytes, as the
// recording card stores them. One encoder per thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kavro::testing {

// `frames` frames of a 440 Hz tone (amplitude `amplitude`), back to back.
std::vector<uint8_t> card_opus_stream(int frames, int amplitude = 8000);

inline constexpr int kCardFrameBytes = 80;
inline constexpr int kCardFrameSamples = 640;  // per channel, 40 ms at 16 kHz

}  // namespace kavro::testing
