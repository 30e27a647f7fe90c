// sonotap/pulse_permission_provider.h
// Permissions on a PulseAudio (or PipeWire) desktop, where no prompt exists:
// the microphone is "granted" while the server is reachable and has a default
// source, system audio while it has a default sink with a monitor; otherwise
// "denied". Requests ask nothing and report the state. Every query makes its
// own short connection. Safe from any thread.
#pragma once

#include "sonotap/permission_provider.h"

namespace kavro::sonotap {

class PulsePermissionProvider final : public PermissionProvider {
 public:
  PermissionState microphone() override;
  bool system_audio() override;
  void request_microphone(std::chrono::milliseconds) override {}
  bool request_system_audio() override { return system_audio(); }
};

}  // namespace kavro::sonotap
