// live/meeting_detector.h
// The meeting detector: every few seconds it samples the processes that use
// audio (AudioProcessSampler), matches them against the watched applications
// of its settings, and steps a phase machine (idle -> starting -> in_meeting)
// that tells the page through `meeting-detector-event` when a meeting starts
// and ends. It never starts or stops a live session itself; it only asks
// whether one runs.
//
// Threading: MeetingDetector owns one thread ("meeting-detector") from
// spawn() until it is destroyed; poll_once() runs there (tests call it
// directly on fake time). The commands run on the main loop and touch only
// the handle. The handle's two locks are never held together, and no lock is
// held while sampling or emitting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "live/audio_process_sampler.h"
#include "live/meeting_detector_state.h"

namespace kavro::live {

inline constexpr char kMeetingDetectorEvent[] = "meeting-detector-event";
inline constexpr char kMeetingDetectorLogTarget[] = "kavro_desk::meeting_detector";
inline constexpr std::chrono::seconds kMeetingDetectorInterval{3};

// Decodes the `config` argument: an object (unknown keys ignored) or an array
// of the values in the order enabled, startDebounceSecs, endGraceSecs, apps
// (missing trailing values take their defaults). Texts as the JSON decoders'.
Result<DetectorConfig> decode_detector_config(const Json& value);
// The same, reduced to its verdict (the dispatcher's record check).
Status check_detector_config(const Json& value);

// The watched applications that match the sample, in the order of the first
// process that matched each (see the matching rule in the .cpp).
std::vector<MatchedApp> match_meeting_apps(const std::vector<ActiveProcess>& sample,
                                           const std::vector<MeetingApp>& apps);

// "active=[pid=1 bundle=a name=b; ...] matched=[id1,id2]".
std::string sample_signature(const std::vector<ActiveProcess>& sample,
                             const std::vector<MatchedApp>& matched);
// "enabled=true debounce=15s grace=90s apps=[id(name) bundles=["a"] names=[]]".
std::string config_summary(const DetectorConfig& config);
// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits (as few as show
// every non-zero digit).
std::string format_detected_at(std::chrono::system_clock::time_point when);

// What the page receives; every key is always present.
struct MeetingDetectorEvent {
  std::string type;  // "meeting_started" or "meeting_ended"
  std::optional<std::string> app_id;
  std::optional<std::string> app_name;
  std::string detected_at;
  std::optional<uint64_t> duration_secs;
  OrderedJson to_json() const;  // keys in alphabetical order
};

// One step of the phase machine for a sample whose matched list is
// `matched`, taken at the monotonic instant `now` and dated `sample_time`.
std::optional<MeetingDetectorEvent> step_meeting_phase(DetectorRuntime& runtime,
                                                       const DetectorConfig& config,
                                                       const std::vector<MatchedApp>& matched,
                                                       std::chrono::steady_clock::time_point now,
                                                       const std::string& sample_time);

// `meeting_detector_get_state`: {"enabled","phase","app","meetingStartedAt"}.
OrderedJson meeting_detector_get_state(MeetingDetectorHandle& handle);
// `meeting_detector_set_config`: replaces the settings, logs their summary and
// answers the state. The runtime is left to the next sample.
OrderedJson meeting_detector_set_config(MeetingDetectorHandle& handle, DetectorConfig config);

struct MeetingDetectorServices {
  MeetingDetectorHandle& handle;
  AudioProcessSampler& sampler;
  const Clock& clock;
  // Whether a live session runs.
  std::function<bool()> has_active_session;
  // Sends `meeting-detector-event` to the page.
  std::function<void(const OrderedJson&)> emit;
  // This program's process id (never a meeting application).
  pid_t own_pid = 0;
  std::chrono::milliseconds interval = kMeetingDetectorInterval;
};

class MeetingDetector {
 public:
  explicit MeetingDetector(MeetingDetectorServices services);
  // Stops and joins the thread when one runs.
  ~MeetingDetector();
  MeetingDetector(const MeetingDetector&) = delete;
  MeetingDetector& operator=(const MeetingDetector&) = delete;

  // Starts the thread: the first sample one interval from now, then one per
  // interval. A thread that cannot start is logged; nothing samples then.
  void spawn();
  // One sample and one step of the phase machine.
  Status poll_once();

 private:
  void run();
  std::optional<std::vector<ActiveProcess>> take_sample(bool recording);

  MeetingDetectorServices services_;
  // The detector thread's own memory (poll_once is called from one thread).
  std::optional<bool> logged_enabled_;
  std::optional<std::string> logged_signature_;
  int64_t last_enumeration_warning_ = 0;  // wall seconds
  int64_t last_fallback_note_ = 0;        // wall seconds

  std::mutex stop_mu_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavro::live
