// live/meeting_detector_state.cpp
#include "live/meeting_detector_state.h"

namespace kavro::live {

DetectorConfig MeetingDetectorHandle::config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

void MeetingDetectorHandle::set_config(DetectorConfig config) {
  std::lock_guard lock(config_mu_);
  config_ = std::move(config);
}

}  // namespace kavro::live
