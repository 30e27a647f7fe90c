// live/audio_process_sampler.h
// Which processes use audio right now: the platform facility behind the
// meeting detector. The Linux realisation asks the audio server for its
// stream lists (audio_process_sampler_pulse.h); tests use a scripted fake
// (audio_process_sampler_fake.h). A sampler is called from one thread at a
// time (the detector's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace kavro::live {

// One process found using audio in a sample.
struct ActiveProcess {
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;  // the executable's file name
  uint32_t pid = 0;
  friend bool operator==(const ActiveProcess&, const ActiveProcess&) = default;
};

class AudioProcessSampler {
 public:
  virtual ~AudioProcessSampler() = default;
  // The processes with a running input or output stream, each once, in the
  // order first seen; a failure when the server's lists cannot be read.
  virtual Result<std::vector<ActiveProcess>> active_processes() = 0;
  // The coarse sample used when the lists cannot be read: processes that
  // probably use the default input while it runs; nothing when it does not
  // run (or there is none).
  virtual std::optional<std::vector<ActiveProcess>> coarse_fallback() = 0;
};

}  // namespace kavro::live
