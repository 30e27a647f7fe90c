// sonotap/core/track_manifest.cpp
#include "sonotap/core/track_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_io.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace kavro::sonotap {

TrackManifest TrackManifest::dual_channel(std::string engine,
                                          std::vector<std::pair<uint64_t, uint64_t>> degraded) {
  TrackManifest m;
  m.engine = std::move(engine);
  m.sample_rate = 48000;
  m.tracks = {
      {"mic_raw", "mic_raw.wav", "mic", false, 48000, 1},
      {"system_raw", "system_raw.wav", "system", false, 48000, 2},
      {"mic_processed", "mic_processed.wav", "mic", true, 16000, 1},
      {"system_processed", "system.wav", "system", false, 16000, 1},
  };
  m.degraded_intervals_ms = std::move(degraded);
  return m;
}

std::string TrackManifest::to_json_text() const {
  Json tracks_json = Json::array();
  for (const TrackEntry& t : tracks) {
    tracks_json.push_back(Json{{"id", t.id},
                               {"file", t.file},
                               {"role", t.role},
                               {"processed", t.processed},
                               {"sampleRate", t.sample_rate},
                               {"channels", t.channels}});
  }
  Json intervals = Json::array();
  for (const auto& [start, end] : degraded_intervals_ms)
    intervals.push_back(Json::array({start, end}));
  // Json keeps object keys sorted by their bytes.
  const Json doc = {{"version", version},
                    {"engine", engine},
                    {"sampleRate", sample_rate},
                    {"tracks", tracks_json},
                    {"degradedIntervalsMs", intervals}};
  return doc.dump(2);
}

Status TrackManifest::write_to(const std::filesystem::path& folder) const {
  const std::string text = to_json_text();
  const std::filesystem::path final_path = folder / kFileName;
  std::string temp = (folder / ".tracks.json.XXXXXX").string();
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  auto fail = [&](Status status) {
    fd.reset();
    ::unlink(temp.c_str());
    return status;
  };
  if (::fchmod(fd.get(), 0644) != 0) return fail(os_error(errno));
  if (Status written = write_all(fd.get(), text); !written.ok()) return fail(written);
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  if (Status closed = fd.close(); !closed.ok()) return fail(closed);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) return fail(os_error(errno));
  return Status::Ok();
}

}  // namespace kavro::sonotap
