// sonotap/pulse_permission_provider.cpp
#include "sonotap/pulse_permission_provider.h"

#include "sonotap/pulse_context.h"

namespace kavro::sonotap {

// A server that stopped answering on one look was once passed over for the
// rest of the capture: after one stall, every later "ready" and "resumed"
// said that neither permission was there, though the capture recorded. Now
// each look asks again; a stall costs that look alone.
PermissionStates PulsePermissionProvider::look(bool microphone, bool system_audio) {
  PermissionStates found;
  Result<std::unique_ptr<PulseContext>> pulse = PulseContext::connect(limit_);
  if (!pulse.ok()) return found;
  Result<PulseContext::Defaults> defaults = (*pulse)->defaults();
  if (!defaults.ok()) return found;
  if (microphone && !defaults->source.empty()) {
    Result<std::optional<PulseContext::SourceDetails>> source = (*pulse)->source(defaults->source);
    // A server that stopped answering here is not waited for a second time.
    if (!source.ok() && source.status().code() == StatusCode::kDeadlineExceeded) return found;
    if (source.ok() && source->has_value()) found.microphone = PermissionState::kGranted;
  }
  if (system_audio && !defaults->sink.empty()) {
    Result<std::optional<std::string>> monitor = (*pulse)->sink_monitor(defaults->sink);
    found.system_audio = monitor.ok() && monitor->has_value();
  }
  return found;
}

PermissionState PulsePermissionProvider::microphone() { return look(true, false).microphone; }

bool PulsePermissionProvider::system_audio() { return look(false, true).system_audio; }

PermissionStates PulsePermissionProvider::states() { return look(true, true); }

}  // namespace kavro::sonotap
