// A byte pattern whose every offset is recognisable, for tests that read a
// file in ranges and pieces.
#pragma once

#include <cstddef>
#include <string>

namespace kavro::local_media::test {

// Bytes start .. start+count-1 of the repeating pattern 0, 1, ..., 250.
inline std::string pattern_bytes(size_t start, size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((start + i) % 251);
  return out;
}

}  // namespace kavro::local_media::test
