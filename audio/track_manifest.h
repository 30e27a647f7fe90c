// audio/track_manifest.h
// The desktop program's model of "tracks.json", the track manifest the capture
// program leaves in a dual-channel recording folder, with its strict reading
// rules and the JSON value kept in a transcription record. Plain values; no
// shared state, safe to use from any thread.
//
//   Result<manifest::TrackManifest> m = manifest::read_manifest(folder / "tracks.json");
//   if (m.ok()) record["trackManifest"] = m->serialize();
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::audio_contract::manifest {

enum class TrackRole { mic, system };  // written as "mic" and "system"

struct TrackEntry {
  std::string id;
  std::string file;  // a bare file name in the manifest's folder
  TrackRole role = TrackRole::mic;
  bool processed = false;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::uint16_t> bits_per_sample;
  std::optional<std::string> sample_format;

  friend bool operator==(const TrackEntry&, const TrackEntry&) = default;
};

struct GapRecord {
  std::string track;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string reason;

  friend bool operator==(const GapRecord&, const GapRecord&) = default;
};

struct DeviceInfo {
  std::string endpoint_id;
  std::string name;
  bool raw_mode = false;
  bool as_requested = true;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Devices {
  std::optional<DeviceInfo> mic;
  std::optional<DeviceInfo> system;

  friend bool operator==(const Devices&, const Devices&) = default;
};

struct TrackManifest {
  std::uint32_t version = 0;
  std::string engine;  // echo-canceller engine id, or "none"
  std::uint32_t sample_rate = 0;
  std::vector<TrackEntry> tracks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> degraded_intervals_ms;  // start, end
  std::optional<std::string> session_id;
  std::optional<std::string> created_at;
  std::optional<Devices> devices;
  std::vector<GapRecord> gaps;

  // Reads a manifest from a JSON value already in memory (such as the copy in a
  // record) by the same rules as the file's text.
  static Result<TrackManifest> deserialize(const Json& value);
  // The JSON value of the manifest: required members always, optional members
  // only when present, `gaps` only when not empty.
  Json serialize() const;

  friend bool operator==(const TrackManifest&, const TrackManifest&) = default;
};

// Reads the whole file at `path` (the folder joined with "tracks.json") and
// parses it. Fails with the file-system error's text or a diagnosis of the
// first rule the text breaks.
Result<TrackManifest> read_manifest(const std::filesystem::path& path);

// Parses manifest text: exactly one JSON object with only whitespace around it.
// Unknown members are skipped at every level; a known member given twice, a
// missing required member, null where it is not allowed, a wrong JSON type, a
// number that is not an integer within the member's width, an interval that is
// not two values and a role other than "mic" or "system" are errors.
Result<TrackManifest> parse_manifest(std::string_view text);

std::string_view role_name(TrackRole role);

}  // namespace kavro::audio_contract::manifest
