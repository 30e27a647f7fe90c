// sonotap/pulse_permission_provider.cpp
#include "sonotap/pulse_permission_provider.h"

#include "sonotap/pulse_context.h"

namespace kavro::sonotap {
namespace {

constexpr std::chrono::milliseconds kQueryTimeout{3000};

}  // namespace

PermissionState PulsePermissionProvider::microphone() {
  if (server_silent_) return PermissionState::kDenied;
  auto found = [&]() -> Result<bool> {
    KAVRO_ASSIGN_OR_RETURN(auto pulse, PulseContext::connect(kQueryTimeout));
    KAVRO_ASSIGN_OR_RETURN(PulseContext::Defaults defaults, pulse->defaults());
    if (defaults.source.empty()) return false;
    KAVRO_ASSIGN_OR_RETURN(auto source, pulse->source(defaults.source));
    return source.has_value();
  }();
  if (!found.ok() && found.status().code() == StatusCode::kDeadlineExceeded) {
    server_silent_ = true;
  }
  return found.ok() && *found ? PermissionState::kGranted : PermissionState::kDenied;
}

bool PulsePermissionProvider::system_audio() {
  if (server_silent_) return false;
  auto found = [&]() -> Result<bool> {
    KAVRO_ASSIGN_OR_RETURN(auto pulse, PulseContext::connect(kQueryTimeout));
    KAVRO_ASSIGN_OR_RETURN(PulseContext::Defaults defaults, pulse->defaults());
    if (defaults.sink.empty()) return false;
    KAVRO_ASSIGN_OR_RETURN(auto monitor, pulse->sink_monitor(defaults.sink));
    return monitor.has_value();
  }();
  if (!found.ok() && found.status().code() == StatusCode::kDeadlineExceeded) {
    server_silent_ = true;
  }
  return found.ok() && *found;
}

}  // namespace kavro::sonotap
