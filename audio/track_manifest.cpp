// audio/track_manifest.cpp
// Reading "tracks.json" from disk and making the manifest's JSON value. The
// reading rules themselves are in track_manifest_reader.cpp.
#include "audio/track_manifest.h"

#include <fcntl.h>

#include "audio/posix_file.h"
#include "base/file_io.h"

namespace kavro::audio_contract::manifest {
namespace {

Json device_json(const DeviceInfo& d) {
  Json j = Json::object();
  j["endpointId"] = d.endpoint_id;
  j["name"] = d.name;
  j["rawMode"] = d.raw_mode;
  j["asRequested"] = d.as_requested;
  return j;
}

}  // namespace

std::string_view role_name(TrackRole role) { return role == TrackRole::mic ? "mic" : "system"; }

Result<TrackManifest> read_manifest(const std::filesystem::path& path) {
  std::string text;
  {
    KAVRO_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK));
    KAVRO_RETURN_IF_ERROR(read_all(fd.get(), text));
  }
  return parse_manifest(text);
}

Json TrackManifest::serialize() const {
  Json j = Json::object();
  j["version"] = version;
  j["engine"] = engine;
  j["sampleRate"] = sample_rate;

  Json entries = Json::array();
  for (const TrackEntry& t : tracks) {
    Json e = Json::object();
    e["id"] = t.id;
    e["file"] = t.file;
    e["role"] = role_name(t.role);
    e["processed"] = t.processed;
    e["sampleRate"] = t.sample_rate;
    e["channels"] = t.channels;
    if (t.bits_per_sample) e["bitsPerSample"] = *t.bits_per_sample;
    if (t.sample_format) e["sampleFormat"] = *t.sample_format;
    entries.push_back(std::move(e));
  }
  j["tracks"] = std::move(entries);

  Json intervals = Json::array();
  for (const auto& [start, end] : degraded_intervals_ms)
    intervals.push_back(Json::array({start, end}));
  j["degradedIntervalsMs"] = std::move(intervals);

  if (session_id) j["sessionId"] = *session_id;
  if (created_at) j["createdAt"] = *created_at;
  if (devices) {
    Json d = Json::object();
    if (devices->mic) d["mic"] = device_json(*devices->mic);
    if (devices->system) d["system"] = device_json(*devices->system);
    j["devices"] = std::move(d);
  }
  if (!gaps.empty()) {
    Json list = Json::array();
    for (const GapRecord& g : gaps) {
      list.push_back(
          {{"track", g.track}, {"startMs", g.start_ms}, {"endMs", g.end_ms}, {"reason", g.reason}});
    }
    j["gaps"] = std::move(list);
  }
  return j;
}

}  // namespace kavro::audio_contract::manifest
