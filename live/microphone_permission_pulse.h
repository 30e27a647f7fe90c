// live/microphone_permission_pulse.h
// Asks a PulseAudio server (PipeWire answers through pipewire-pulse) whether
// it is there: connects a client context without starting a server and
// disconnects at once. Each call has its own main loop and context; safe from
// any thread. Blocks for at most the given limit, and gives up (unreachable)
// as soon as the runner of the calling thread is stopping.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "live/microphone_permission.h"

namespace kavro::live::mic_permission {

class PulseServerProbe final : public AudioServerProbe {
 public:
  // `server`: a PulseAudio server string ("unix:/run/user/1000/pulse/native");
  // the client library's default (PULSE_SERVER, the session's server) when
  // absent.
  explicit PulseServerProbe(std::optional<std::string> server = std::nullopt,
                            std::chrono::milliseconds limit = std::chrono::seconds(5))
      : server_(std::move(server)), limit_(limit) {}

  bool reachable() override;

 private:
  const std::optional<std::string> server_;
  const std::chrono::milliseconds limit_;
};

}  // namespace kavro::live::mic_permission
