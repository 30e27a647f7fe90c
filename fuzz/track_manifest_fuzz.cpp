// fuzz/track_manifest_fuzz.cpp
// Feeds arbitrary text to the track manifest reader. A manifest it accepts must
// come back unchanged from its own JSON value, both through the value and
// through that value's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/track_manifest.h"

using kavro::audio_contract::manifest::parse_manifest;
using kavro::audio_contract::manifest::TrackManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_manifest(text);
  if (!manifest.ok()) {
    if (manifest.error().empty()) std::abort();
    return 0;
  }
  kavro::Json value = manifest->serialize();
  auto again = TrackManifest::deserialize(value);
  if (!again.ok() || !(*again == *manifest)) std::abort();
  auto reparsed = parse_manifest(value.dump());
  if (!reparsed.ok() || !(*reparsed == *manifest)) std::abort();
  return 0;
}
