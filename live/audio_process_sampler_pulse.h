// live/audio_process_sampler_pulse.h
// The Linux AudioProcessSampler: asks the PulseAudio server (PipeWire answers
// through pipewire-pulse) for its record streams (source outputs, "running
// input") and playback streams (sink inputs, "running output") that are not
// corked, and names their processes from the stream properties and /proc.
// Each sample opens its own small client, never spawns a server, and waits
// at most `deadline` in all. One thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "live/audio_process_sampler.h"

namespace kavro::live {

class PulseAudioProcessSampler final : public AudioProcessSampler {
 public:
  // `server`: a server string; the client library's default (PULSE_SERVER,
  // the session's server) when absent.
  explicit PulseAudioProcessSampler(std::optional<std::string> server,
                                    std::chrono::milliseconds deadline);

  Result<std::vector<ActiveProcess>> active_processes() override;
  std::optional<std::vector<ActiveProcess>> coarse_fallback() override;

 private:
  const std::optional<std::string> server_;
  const std::chrono::milliseconds deadline_;
};

// The process's executable file name (/proc/<pid>/exe); nothing when it
// cannot be read.
std::optional<std::string> executable_name(uint32_t pid);

}  // namespace kavro::live
