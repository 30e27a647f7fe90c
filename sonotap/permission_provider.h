// sonotap/permission_provider.h
// PermissionProvider answers whether sonotap may capture each source. On Linux
// there is no prompt: the microphone and system audio are "granted" while the
// audio server is reachable and has the source (pulse_permission_provider.h).
// The file and synthetic inputs grant both, and
// SONOTAP_FAKE_PERMISSIONS forces each state (fake_permission_provider.h).
// Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

namespace kavro::sonotap {

enum class PermissionState { kGranted, kDenied, kNotDetermined };

// "granted", "denied" or "notDetermined".
const char* permission_state_text(PermissionState state);

// Both states, read at one time.
struct PermissionStates {
  PermissionState microphone = PermissionState::kDenied;
  bool system_audio = false;  // the system-audio preflight: true when granted
};

class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  // The microphone's state now.
  virtual PermissionState microphone() = 0;
  // The system-audio preflight now: true when granted.
  virtual bool system_audio() = 0;
  // Both now, in one look where the realisation can (the microphone's first).
  virtual PermissionStates states() { return {microphone(), system_audio()}; }
  // Asks for microphone access; returns once answered or after `timeout`.
  virtual void request_microphone(std::chrono::milliseconds timeout) = 0;
  // Asks for system-audio access; returns the request's own result.
  virtual bool request_system_audio() = 0;
};

}  // namespace kavro::sonotap
