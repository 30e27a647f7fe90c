// sonotap/core/track_manifest.h
// The capture side of "tracks.json", the manifest of a dual-channel capture
// folder: the four WAV tracks with role, processing flag, rate and channels,
// the echo-canceller engine ("none" when none ran) and the degraded intervals.
// write_to() writes it pretty-printed with sorted keys through a temporary
// name and a rename, so a reader sees the old file or the whole new one.
// Plain values; write_to() touches only the given folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kavro::sonotap {

struct TrackManifest {
  static constexpr int kVersion = 1;
  static constexpr const char* kFileName = "tracks.json";

  struct TrackEntry {
    std::string id;
    std::string file;
    std::string role;  // "mic" or "system"
    bool processed = false;
    int sample_rate = 0;
    int channels = 0;
    friend bool operator==(const TrackEntry&, const TrackEntry&) = default;
  };

  int version = kVersion;
  std::string engine;
  int sample_rate = 0;
  std::vector<TrackEntry> tracks;
  std::vector<std::pair<uint64_t, uint64_t>> degraded_intervals_ms;  // (start, end)

  friend bool operator==(const TrackManifest&, const TrackManifest&) = default;

  // The manifest of a dual-channel folder: version 1, rate 48000, the four
  // tracks mic_raw, system_raw, mic_processed, system_processed.
  static TrackManifest dual_channel(std::string engine,
                                    std::vector<std::pair<uint64_t, uint64_t>> degraded);

  // The JSON text as written: pretty-printed, keys in ascending byte order.
  std::string to_json_text() const;

  // Writes "tracks.json" into `folder` (temporary file, sync, rename). On
  // failure the earlier file stays as it was and the system's error is returned.
  Status write_to(const std::filesystem::path& folder) const;
};

}  // namespace kavro::sonotap
