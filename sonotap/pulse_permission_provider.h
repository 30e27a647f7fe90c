// sonotap/pulse_permission_provider.h
// Permissions on a PulseAudio (or PipeWire) desktop, where no prompt exists:
// the microphone is "granted" while the server is reachable and has a default
// source, system audio while it has a default sink with a monitor; otherwise
// "denied". Requests ask nothing and report the state. Every query makes its
// own short connection. A server that takes the connection and then does not
// answer within the limit is not asked again by this provider: its later
// queries answer "denied" at once, so such a server costs a permission status
// one limit rather than one per query (a server that refuses, or is gone, is
// asked again each time). Safe from any thread.
#pragma once

#include <atomic>
#include <functional>

#include "base/status.h"
#include "sonotap/permission_provider.h"

namespace kavro::sonotap {

class PulseContext;

class PulsePermissionProvider final : public PermissionProvider {
 public:
  PermissionState microphone() override;
  bool system_audio() override;
  void request_microphone(std::chrono::milliseconds) override {}
  bool request_system_audio() override { return system_audio(); }

 private:
  bool ask(const std::function<Result<bool>(PulseContext&)>& query);

  std::atomic<bool> server_silent_{false};
};

}  // namespace kavro::sonotap
