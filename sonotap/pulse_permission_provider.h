// sonotap/pulse_permission_provider.h
// Permissions on a PulseAudio (or PipeWire) desktop, where no prompt exists:
// the microphone is "granted" while the server is reachable and has a default
// source, system audio while it has a default sink with a monitor; otherwise
// "denied". Requests ask nothing and report the state. Every look makes its
// own short connection, and states() reads both on one: a server that takes
// the connection and does not answer costs one limit per look, and nothing
// is remembered from one look to the next. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/status.h"
#include "sonotap/permission_provider.h"

namespace kavro::sonotap {

class PulseContext;

class PulsePermissionProvider final : public PermissionProvider {
 public:
  // How long a look waits for the server. Longer than kavro-desk's limit on
  // one permission request (10 s): a server that does not answer is then
  // named there as not answering, where a shorter limit here made it a
  // permission that is missing ("denied") and the desk went on asking.
  static constexpr std::chrono::milliseconds kDefaultLimit{15000};

  explicit PulsePermissionProvider(std::chrono::milliseconds limit = kDefaultLimit)
      : limit_(limit) {}

  PermissionState microphone() override;
  bool system_audio() override;
  PermissionStates states() override;
  void request_microphone(std::chrono::milliseconds) override {}
  bool request_system_audio() override { return system_audio(); }

 private:
  // One connection: the states of the sources asked for; each is denied
  // when the server is away, refuses or does not answer within the limit.
  PermissionStates look(bool microphone, bool system_audio);

  const std::chrono::milliseconds limit_;
};

}  // namespace kavro::sonotap
