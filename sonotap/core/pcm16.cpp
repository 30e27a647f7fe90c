// sonotap/core/pcm16.cpp
//
// round(v) half away from zero is computed as trunc(v) plus a step of one when
// the exact remainder is at least one half. |v| <= 32767, so the integer
// conversion truncates exactly and v - trunc(v) is exact: the result equals
// std::round's, and the loop vectorises.
#include "sonotap/core/pcm16.h"

namespace kavro::sonotap::pcm16 {

inline int16_t convert(float x) {
  const float low = x < -1.0f ? -1.0f : x;
  const float c = x < 1.0f ? low : 1.0f;  // NaN fails x < 1 and gives 1
  const float v = c * 32767.0f;
  const int t = static_cast<int>(v);
  const float rest = v - static_cast<float>(t);
  return static_cast<int16_t>(t + (rest >= 0.5f) - (rest <= -0.5f));
}

std::span<const int16_t> from_floats_into(std::span<const float> samples,
                                          std::vector<int16_t>& out) {
  out.resize(samples.size());
  const float* in = samples.data();
  int16_t* o = out.data();
  const size_t n = samples.size();
  for (size_t i = 0; i < n; ++i) o[i] = convert(in[i]);
  return out;
}

std::vector<int16_t> from_floats(std::span<const float> samples) {
  std::vector<int16_t> out;
  from_floats_into(samples, out);
  return out;
}

int16_t from_float(float x) { return convert(x); }

}  // namespace kavro::sonotap::pcm16
