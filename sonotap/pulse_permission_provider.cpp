// sonotap/pulse_permission_provider.cpp
#include "sonotap/pulse_permission_provider.h"

#include "sonotap/pulse_context.h"

namespace kavro::sonotap {
namespace {

constexpr std::chrono::milliseconds kQueryTimeout{3000};

}  // namespace

// Answers `query` against a fresh connection; false when the server is
// away, refuses or has not answered within the limit (then, and later, too).
bool PulsePermissionProvider::ask(const std::function<Result<bool>(PulseContext&)>& query) {
  if (server_silent_) return false;
  auto found = [&]() -> Result<bool> {
    KAVRO_ASSIGN_OR_RETURN(auto pulse, PulseContext::connect(kQueryTimeout));
    return query(*pulse);
  }();
  if (!found.ok() && found.status().code() == StatusCode::kDeadlineExceeded) {
    server_silent_ = true;
  }
  return found.ok() && *found;
}

PermissionState PulsePermissionProvider::microphone() {
  const bool found = ask([](PulseContext& pulse) -> Result<bool> {
    KAVRO_ASSIGN_OR_RETURN(PulseContext::Defaults defaults, pulse.defaults());
    if (defaults.source.empty()) return false;
    KAVRO_ASSIGN_OR_RETURN(auto source, pulse.source(defaults.source));
    return source.has_value();
  });
  return found ? PermissionState::kGranted : PermissionState::kDenied;
}

bool PulsePermissionProvider::system_audio() {
  return ask([](PulseContext& pulse) -> Result<bool> {
    KAVRO_ASSIGN_OR_RETURN(PulseContext::Defaults defaults, pulse.defaults());
    if (defaults.sink.empty()) return false;
    KAVRO_ASSIGN_OR_RETURN(auto monitor, pulse.sink_monitor(defaults.sink));
    return monitor.has_value();
  });
}

}  // namespace kavro::sonotap
