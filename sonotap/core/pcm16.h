// sonotap/core/pcm16.h
// Float samples (-1 ... 1) to the signed 16-bit samples the outputs carry:
// scale 32767, rounded half away from zero; 1 and above, and NaN, give 32767.
// Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kavro::sonotap::pcm16 {

int16_t from_float(float x);
std::vector<int16_t> from_floats(std::span<const float> samples);
// The same into `out` (resized; no allocation once it has room); returns it.
std::span<const int16_t> from_floats_into(std::span<const float> samples,
                                          std::vector<int16_t>& out);

}  // namespace kavro::sonotap::pcm16
