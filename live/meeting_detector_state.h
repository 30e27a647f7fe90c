// live/meeting_detector_state.h
// The meeting detector's shared state, registered once at start-up and shared
// by reference for the life of the process: its settings (the watched
// applications and timings, set by the page) and the phase machine's runtime.
// Each sits behind its own mutex ("config" and "runtime"); no code holds both
// at once. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::live {

// One watched application.
struct MeetingApp {
  std::string id;
  std::string name;
  std::vector<std::string> bundle_ids;     // JSON "bundleIds"
  std::vector<std::string> process_names;  // JSON "processNames"
  friend bool operator==(const MeetingApp&, const MeetingApp&) = default;
};

// The meeting detector's settings.
struct DetectorConfig {
  bool enabled = false;
  std::vector<MeetingApp> apps;
  uint64_t start_debounce_secs = 15;  // JSON "startDebounceSecs"; 0 acts as 1
  uint64_t end_grace_secs = 90;       // JSON "endGraceSecs"; 0 acts as 1
  friend bool operator==(const DetectorConfig&, const DetectorConfig&) = default;
};

// A watched application found in a sample.
struct MatchedApp {
  std::string id;
  std::string name;
  friend bool operator==(const MatchedApp&, const MatchedApp&) = default;
};

enum class MeetingPhase { kIdle, kStarting, kInMeeting };

// "idle", "starting", "in_meeting".
const char* meeting_phase_name(MeetingPhase phase);

// The phase machine's state; every optional field is empty while idle.
struct DetectorRuntime {
  MeetingPhase phase = MeetingPhase::kIdle;
  std::optional<MatchedApp> current_app;
  std::optional<std::string> meeting_started_at;
  std::optional<std::chrono::steady_clock::time_point> candidate_since;
  std::optional<std::chrono::steady_clock::time_point> last_seen;
};

class MeetingDetectorHandle {
 public:
  DetectorConfig config() const;
  void set_config(DetectorConfig config);

  DetectorRuntime runtime() const;
  // Runs `step` on the runtime under the runtime lock; answers its result.
  template <typename F>
  auto with_runtime(F&& step) {
    std::lock_guard lock(runtime_mu_);
    return step(runtime_);
  }

 private:
  mutable std::mutex config_mu_;  // guards config_
  DetectorConfig config_;
  mutable std::mutex runtime_mu_;  // guards runtime_
  DetectorRuntime runtime_;
};

}  // namespace kavro::live
