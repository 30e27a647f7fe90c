// live/meeting_detector_state.cpp
#include "live/meeting_detector_state.h"

namespace kavro::live {

// Returns "idle" after the switch for values outside the enum.
const char* meeting_phase_name(MeetingPhase phase) {
  switch (phase) {
    case MeetingPhase::kIdle:
      return "idle";
    case MeetingPhase::kStarting:
      return "starting";
    case MeetingPhase::kInMeeting:
      return "in_meeting";
  }
  return "idle";
}

// Returns a copy taken under the config lock, so no caller keeps a reference into the shared
// settings.
DetectorConfig MeetingDetectorHandle::config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

void MeetingDetectorHandle::set_config(DetectorConfig config) {
  std::lock_guard lock(config_mu_);
  config_ = std::move(config);
}

// Returns a snapshot copy; later steps do not change it.
DetectorRuntime MeetingDetectorHandle::runtime() const {
  std::lock_guard lock(runtime_mu_);
  return runtime_;
}

}  // namespace kavro::live
