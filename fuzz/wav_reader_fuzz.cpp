// fuzz/wav_reader_fuzz.cpp
// WavReader on arbitrary bytes: it must never crash, read out of bounds or
// return a reader that breaks its own promises.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sonotap/core/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = kavro::sonotap::WavReader::parse(std::span<const uint8_t>(data, size));
  if (reader) {
    if (reader->sample_rate <= 0 || reader->channels <= 0 || reader->samples.empty()) std::abort();
    if (reader->samples.size() > size / 2) std::abort();  // every sample came from the input
    if (reader->frame_count() != reader->samples.size() / reader->channels) std::abort();
  }
  return 0;
}
