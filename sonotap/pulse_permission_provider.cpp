// sonotap/pulse_permission_provider.cpp
#include "sonotap/pulse_permission_provider.h"

#include "sonotap/pulse_context.h"

namespace kavro::sonotap {
namespace {

constexpr std::chrono::milliseconds kQueryTimeout{3000};

}  // namespace

PermissionState PulsePermissionProvider::microphone() {
  auto pulse = PulseContext::connect(kQueryTimeout);
  if (!pulse.ok()) return PermissionState::kDenied;
  auto defaults = (*pulse)->defaults();
  if (!defaults.ok() || defaults->source.empty()) return PermissionState::kDenied;
  auto source = (*pulse)->source(defaults->source);
  return source.ok() && source->has_value() ? PermissionState::kGranted : PermissionState::kDenied;
}

bool PulsePermissionProvider::system_audio() {
  auto pulse = PulseContext::connect(kQueryTimeout);
  if (!pulse.ok()) return false;
  auto defaults = (*pulse)->defaults();
  if (!defaults.ok() || defaults->sink.empty()) return false;
  auto monitor = (*pulse)->sink_monitor(defaults->sink);
  return monitor.ok() && monitor->has_value();
}

}  // namespace kavro::sonotap
