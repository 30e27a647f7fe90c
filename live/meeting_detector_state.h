// live/meeting_detector_state.h
// The meeting detector's shared state: its settings, registered once at
// start-up and shared by reference for the life of the process. The config
// sits behind its own mutex; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::live {

// The meeting detector's settings.
struct DetectorConfig {
  bool enabled = false;
  std::vector<std::string> apps;
  uint64_t start_debounce_secs = 15;  // JSON "startDebounceSecs"
  uint64_t end_grace_secs = 90;       // JSON "endGraceSecs"
};

class MeetingDetectorHandle {
 public:
  DetectorConfig config() const;
  void set_config(DetectorConfig config);

 private:
  mutable std::mutex config_mu_;  // guards config_
  DetectorConfig config_;
};

}  // namespace kavro::live
