// live/meeting_detector.cpp
#include "live/meeting_detector.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/json_decode.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace kavro::live {
namespace {

using std::chrono::steady_clock;

// Minimum wall-clock gap, in seconds, between two enumeration-failure warnings, and between two
// fallback-skipped notes, in take_sample.
constexpr int64_t kWarningEverySecs = 60;
// sample_signature names at most this many processes and only counts the rest; for example, 13
// processes give ten entries followed by " (+3 more)".
constexpr size_t kSignatureProcesses = 10;

// Each element goes through decode_string, so the first element that is not a string fails the
// whole list; used for bundleIds and processNames.
Result<std::vector<std::string>> decode_string_array(Json&& value) {
  return decode_array<std::string>(std::move(value),
                                   [](Json&& item) { return decode_string(item); });
}

// An object's member or an array's element `index`; null when absent.
Json* field(Json& record, const char* key, size_t index) {
  // An object is searched by key and an array by position, so one decoder serves both record
  // shapes; callers check that the value is an object or an array before calling.
  if (record.is_object()) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  // A position past the end yields null, which callers treat as an absent member, so trailing
  // optional values of an array may be left out.
  return index < record.size() ? &record[index] : nullptr;
}

// Reads one watched application from an object or from a positional array [id, name, bundleIds,
// processNames]; id and name are required, and the two lists stay empty when absent.
Result<MeetingApp> decode_meeting_app(Json&& value) {
  if (!value.is_object() && !value.is_array()) return json_type_error(value, "struct MeetingApp");
  // An array of fewer than two values cannot hold the required id and name, so it is refused
  // before any element is read.
  if (value.is_array() && value.size() < 2) {
    return json_invalid_length(value.size(), "struct MeetingApp with 4 elements");
  }
  MeetingApp app;
  Json* id = field(value, "id", 0);
  if (id == nullptr) return json_missing_field("id");
  KAVRO_ASSIGN_OR_RETURN(app.id, decode_string(*id));
  Json* name = field(value, "name", 1);
  if (name == nullptr) return json_missing_field("name");
  KAVRO_ASSIGN_OR_RETURN(app.name, decode_string(*name));
  // A present list is moved out of the record, which is why the record is taken by rvalue; the
  // caller does not use the element afterwards.
  if (Json* bundles = field(value, "bundleIds", 2)) {
    KAVRO_ASSIGN_OR_RETURN(app.bundle_ids, decode_string_array(std::move(*bundles)));
  }
  if (Json* names = field(value, "processNames", 3)) {
    KAVRO_ASSIGN_OR_RETURN(app.process_names, decode_string_array(std::move(*names)));
  }
  return app;
}

// Trims whitespace at both ends and lowercases, so "  Org.Example.Meet " becomes
// "org.example.meet"; the casts to unsigned char keep bytes above 127 from reaching isspace and
// tolower as negative values.
std::string normalized(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bundle entries are tried first: an equal normalized bundle id matches, and so does one that
// extends an entry at a dot ("org.example.meet.helper" against "org.example.meet"). A process name
// must then equal an entry exactly after normalization.
bool app_matches(const MeetingApp& app, const ActiveProcess& process) {
  if (process.bundle_id) {
    const std::string bundle = normalized(*process.bundle_id);
    for (const std::string& entry : app.bundle_ids) {
      const std::string want = normalized(entry);
      if (bundle == want) return true;
      // The size test keeps bundle[want.size()] in range, and requiring a dot there stops
      // "org.example.meeting" from matching "org.example.meet".
      if (bundle.size() > want.size() && bundle.compare(0, want.size(), want) == 0 &&
          bundle[want.size()] == '.') {
        return true;
      }
    }
  }
  if (process.name) {
    const std::string name = normalized(*process.name);
    for (const std::string& entry : app.process_names) {
      if (name == normalized(entry)) return true;
    }
  }
  return false;
}

// Each item is dumped as a JSON string, so quotes inside are escaped and {"a","x"} renders as
// ["a", "x"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Json(items[i]).dump();
  }
  return out + "]";
}

// Makes a configured 0 behave as 1, so a debounce or grace of 0 still needs one whole second to
// pass.
uint64_t at_least_one(uint64_t secs) { return std::max<uint64_t>(secs, 1); }

// Truncates to whole seconds and gives 0 when the clock has not moved forward, so 2999 ms counts
// as 2.
uint64_t whole_seconds(steady_clock::time_point from, steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Keeps the application already followed while it is still in the sample, so a second application
// joining does not switch the reported one. Otherwise it takes the first match. The callers only
// call it with a non-empty list, which front() needs.
const MatchedApp& choose(const DetectorRuntime& runtime, const std::vector<MatchedApp>& matched) {
  if (runtime.current_app) {
    for (const MatchedApp& app : matched) {
      if (app.id == runtime.current_app->id) return app;
    }
  }
  return matched.front();
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Wall seconds come from the injected clock, so on fake time the tests decide when the one-minute
// log limits expire.
int64_t wall_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
      .count();
}

}  // namespace

// An empty array is refused because `enabled` is required. A shorter array, or an object without
// the other keys, keeps the defaults of 15 s debounce, 90 s grace and no apps.
Result<DetectorConfig> decode_detector_config(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return json_type_error(value, "struct DetectorConfig");
  }
  // The input is const while the apps decoder moves out of the record, so a mutable copy is made
  // first.
  Json record = value;
  if (record.is_array() && record.empty()) {
    return json_invalid_length(0, "struct DetectorConfig with 4 elements");
  }
  DetectorConfig config;
  Json* enabled = field(record, "enabled", 0);
  if (enabled == nullptr) return json_missing_field("enabled");
  KAVRO_ASSIGN_OR_RETURN(config.enabled, decode_bool(*enabled));
  // A present value must decode as an unsigned integer; the tests show that null or -1 here is
  // refused rather than replaced by the default.
  if (Json* debounce = field(record, "startDebounceSecs", 1)) {
    KAVRO_ASSIGN_OR_RETURN(config.start_debounce_secs, decode_u64(*debounce));
  }
  if (Json* grace = field(record, "endGraceSecs", 2)) {
    KAVRO_ASSIGN_OR_RETURN(config.end_grace_secs, decode_u64(*grace));
  }
  if (Json* apps = field(record, "apps", 3)) {
    KAVRO_ASSIGN_OR_RETURN(config.apps,
                           decode_array<MeetingApp>(std::move(*apps), decode_meeting_app));
  }
  return config;
}

// Keeps only the verdict of a full decode, so the check and the decoder cannot disagree.
Status check_detector_config(const Json& value) { return decode_detector_config(value).status(); }

// Processes form the outer loop, so the result follows the order of the first process that matched
// each app; for example, kBoth gives [talk, meet]. The `known` test keeps each app at most once.
std::vector<MatchedApp> match_meeting_apps(const std::vector<ActiveProcess>& sample,
                                           const std::vector<MeetingApp>& apps) {
  std::vector<MatchedApp> matched;
  for (const ActiveProcess& process : sample) {
    for (const MeetingApp& app : apps) {
      const bool known = std::any_of(matched.begin(), matched.end(),
                                     [&](const MatchedApp& m) { return m.id == app.id; });
      if (!known && app_matches(app, process)) matched.push_back({app.id, app.name});
    }
  }
  return matched;
}

// Logged only when it differs from the previous poll's, so a steady sample produces one line; an
// absent bundle or name shows as "-".
std::string sample_signature(const std::vector<ActiveProcess>& sample,
                             const std::vector<MatchedApp>& matched) {
  std::string out = "active=[";
  const size_t shown = std::min(sample.size(), kSignatureProcesses);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += "; ";
    const ActiveProcess& p = sample[i];
    out += "pid=" + std::to_string(p.pid) + " bundle=" + p.bundle_id.value_or("-") +
           " name=" + p.name.value_or("-");
  }
  if (sample.size() > kSignatureProcesses) {
    out += " (+" + std::to_string(sample.size() - kSignatureProcesses) + " more)";
  }
  out += "] matched=[";
  for (size_t i = 0; i < matched.size(); ++i) {
    if (i > 0) out += ",";
    out += matched[i].id;
  }
  return out + "]";
}

// Built before set_config moves the settings away, and logged as one line.
std::string config_summary(const DetectorConfig& config) {
  std::string out = std::string("enabled=") + (config.enabled ? "true" : "false") +
                    " debounce=" + std::to_string(config.start_debounce_secs) +
                    "s grace=" + std::to_string(config.end_grace_secs) + "s apps=[";
  for (size_t i = 0; i < config.apps.size(); ++i) {
    const MeetingApp& app = config.apps[i];
    if (i > 0) out += "; ";
    out += app.id + "(" + app.name + ") bundles=" + quoted_list(app.bundle_ids) +
           " names=" + quoted_list(app.process_names);
  }
  return out + "]";
}

// Flooring, rather than truncating, keeps the nanosecond remainder in 0..999999999 even for
// instants before the epoch, so the fraction never turns negative.
std::string format_detected_at(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r gives the broken-down time in UTC, which is why the suffix is always "+00:00".
  gmtime_r(&t, &tm);
  char date[40];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    char fraction[16];
    // Always nine zero-padded digits, cut to 3 or 6 when the dropped digits are zero: 120 ms gives
    // ".120", 1500 us gives ".001500" and 10 ns keeps all nine, ".000000010".
    std::snprintf(fraction, sizeof(fraction), "%09lld", static_cast<long long>(nanos));
    size_t digits = 9;
    if (nanos % 1000000 == 0) {
      digits = 3;
    } else if (nanos % 1000 == 0) {
      digits = 6;
    }
    out += "." + std::string(fraction, digits);
  }
  return out + "+00:00";
}

// Keys are inserted alphabetically, and absent optionals become null, so every key is present.
OrderedJson MeetingDetectorEvent::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["appId"] = optional_text(app_id);
  out["appName"] = optional_text(app_name);
  out["detectedAt"] = detected_at;
  out["durationSecs"] = duration_secs ? OrderedJson(*duration_secs) : OrderedJson(nullptr);
  out["type"] = type;
  return out;
}

std::optional<MeetingDetectorEvent> step_meeting_phase(DetectorRuntime& runtime,
                                                       const DetectorConfig& config,
                                                       const std::vector<MatchedApp>& matched,
                                                       steady_clock::time_point now,
                                                       const std::string& sample_time) {
  // Each step looks only at whether any watched app was matched; only starting -> in_meeting and
  // in_meeting -> idle return an event.
  const bool seen = !matched.empty();
  switch (runtime.phase) {
    case MeetingPhase::kIdle:
      if (seen) {
        // candidate_since stays at the first sighting for the whole meeting, which is why
        // durationSecs counts from it and not from the start event.
        runtime.candidate_since = now;
        runtime.last_seen = now;
        runtime.current_app = choose(runtime, matched);
        runtime.phase = MeetingPhase::kStarting;
      }
      return std::nullopt;
    case MeetingPhase::kStarting: {
      if (!seen) {
        // One sample without a match drops the candidate completely, and the next sighting starts
        // the debounce again from zero.
        runtime = DetectorRuntime{};
        return std::nullopt;
      }
      runtime.last_seen = now;
      runtime.current_app = choose(runtime, matched);
      const steady_clock::time_point since = runtime.candidate_since.value_or(now);
      // With a debounce of 15 and a first sighting at 0 s, a sample at 14.999 s gives 14 whole
      // seconds and waits; the one at 15 s starts the meeting.
      if (whole_seconds(since, now) < at_least_one(config.start_debounce_secs)) {
        return std::nullopt;
      }
      // The same sample_time text becomes both meetingStartedAt and the event's detectedAt.
      runtime.meeting_started_at = sample_time;
      runtime.phase = MeetingPhase::kInMeeting;
      return MeetingDetectorEvent{"meeting_started", runtime.current_app->id,
                                  runtime.current_app->name, sample_time, std::nullopt};
    }
    case MeetingPhase::kInMeeting: {
      if (seen) {
        // Every sighting refreshes last_seen, so the grace counts from the latest sighting, not
        // from the first gap.
        runtime.last_seen = now;
        runtime.current_app = choose(runtime, matched);
        return std::nullopt;
      }
      const steady_clock::time_point last = runtime.last_seen.value_or(now);
      // With a grace of 9 and a last sighting at 9 s, an empty sample at 17.999 s gives 8 whole
      // seconds and keeps the meeting; at 18 s it ends with durationSecs 18, counted from the
      // first sighting at 0 s.
      if (whole_seconds(last, now) < at_least_one(config.end_grace_secs)) return std::nullopt;
      // The duration starts at 0 and is replaced below when candidate_since is set.
      MeetingDetectorEvent event{"meeting_ended", std::nullopt, std::nullopt, sample_time, 0};
      if (runtime.current_app) {
        event.app_id = runtime.current_app->id;
        event.app_name = runtime.current_app->name;
      }
      if (runtime.candidate_since)
        event.duration_secs = whole_seconds(*runtime.candidate_since, now);
      // The reset empties every optional field, returning the runtime to the idle state the phase
      // machine expects.
      runtime = DetectorRuntime{};
      return event;
    }
  }
  // Reached only for a phase value outside the enum.
  return std::nullopt;
}

// The config and runtime locks are taken one after the other, never together, so the two values
// may come from slightly different moments.
OrderedJson meeting_detector_get_state(MeetingDetectorHandle& handle) {
  const bool enabled = handle.config().enabled;
  const DetectorRuntime runtime = handle.runtime();
  OrderedJson out = OrderedJson::object();
  out["enabled"] = enabled;
  out["phase"] = meeting_phase_name(runtime.phase);
  out["app"] = runtime.current_app ? OrderedJson(runtime.current_app->name) : OrderedJson(nullptr);
  out["meetingStartedAt"] = optional_text(runtime.meeting_started_at);
  return out;
}

// The runtime is left alone: disabling takes effect at the next poll, which resets the runtime
// without an event.
OrderedJson meeting_detector_set_config(MeetingDetectorHandle& handle, DetectorConfig config) {
  const std::string summary = config_summary(config);
  handle.set_config(std::move(config));
  logging::log_info(kMeetingDetectorLogTarget, "Meeting detector config: " + summary);
  return meeting_detector_get_state(handle);
}

MeetingDetector::MeetingDetector(MeetingDetectorServices services)
    : services_(std::move(services)) {}

// stopping_ is set under the mutex before notifying, so the wait's predicate sees it and returns
// at once; a poll already running finishes before join returns.
MeetingDetector::~MeetingDetector() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MeetingDetector::spawn() {
  // A second call while the thread runs does nothing.
  if (thread_.joinable()) return;
  try {
    // The thread captures this; the destructor joins it before any member is destroyed.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    logging::log_error(kMeetingDetectorLogTarget,
                       std::string("Failed to spawn meeting detector: ") + e.what());
  }
}

void MeetingDetector::run() {
  name_this_thread("meeting-detect");
  logging::log_info(
      kMeetingDetectorLogTarget,
      "Meeting detector polling every " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(services_.interval).count()) +
          "s");
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      // Waiting comes before each poll, so the first sample arrives one interval after spawn. The
      // predicate absorbs spurious wakeups, and a true result means stop.
      if (stop_cv_.wait_for(lock, services_.interval, [this] { return stopping_; })) return;
    }
    // The stop mutex is released before polling, so the destructor can set stopping_ while a poll
    // is running.
    Status polled = poll_once();
    // A failed poll only logs, and the loop carries on; only destruction ends the thread.
    if (!polled.ok()) {
      logging::log_warn(kMeetingDetectorLogTarget,
                        "Meeting detector poll failed: " + polled.message());
    }
  }
}

// On success it returns the full list. When listing fails, it returns nothing while recording,
// otherwise the coarse fallback, or an empty list when the fallback has nothing.
std::optional<std::vector<ActiveProcess>> MeetingDetector::take_sample(bool recording) {
  Result<std::vector<ActiveProcess>> listed = services_.sampler.active_processes();
  if (listed.ok()) return std::move(listed).value();
  const int64_t now = wall_seconds(services_.clock);
  // The last-warned time starts at 0, so the first failure always logs; after that it logs at most
  // once a minute of wall time.
  if (now - last_enumeration_warning_ >= kWarningEverySecs) {
    logging::log_warn(kMeetingDetectorLogTarget,
                      "Meeting detector: audio stream enumeration failed: " + listed.error() +
                          "; " +
                          (recording ? "no fallback available while recording"
                                     : "falling back to coarse detection"));
    last_enumeration_warning_ = now;
  }
  // While recording a failed sample is no sample at all: treating it as
  // silence would end a meeting in progress after the grace.
  if (recording) return std::nullopt;
  std::optional<std::vector<ActiveProcess>> coarse = services_.sampler.coarse_fallback();
  if (coarse) return coarse;
  if (now - last_fallback_note_ >= kWarningEverySecs) {
    logging::log_info(kMeetingDetectorLogTarget,
                      "Meeting detector: coarse fallback skipped \u2014 default input device not "
                      "in use (or none present), so detection is blind until audio stream "
                      "enumeration recovers");
    last_fallback_note_ = now;
  }
  // An empty list counts as a sample with no meeting app, so while blind a starting candidate is
  // dropped and a meeting can end after the grace.
  return std::vector<ActiveProcess>{};
}

Status MeetingDetector::poll_once() {
  // The settings are copied once, so the whole poll works from one consistent config even if the
  // page changes it meanwhile.
  const DetectorConfig config = services_.handle.config();
  // logged_enabled_ starts empty, so the first poll always logs; after that it logs only on a
  // change.
  if (logged_enabled_ != config.enabled) {
    logging::log_info(
        kMeetingDetectorLogTarget,
        std::string("Meeting detector ") +
            (config.enabled ? "enabled, sampling active audio processes" : "disabled"));
    logged_enabled_ = config.enabled;
  }
  if (!config.enabled) {
    // Clearing the signature makes the first sample after re-enabling log again; resetting the
    // runtime drops any meeting without sending an event.
    logged_signature_.reset();
    services_.handle.with_runtime([](DetectorRuntime& runtime) { runtime = DetectorRuntime{}; });
    return Status::Ok();
  }
  // An empty has_active_session callback counts as not recording.
  const bool recording = services_.has_active_session && services_.has_active_session();
  std::optional<std::vector<ActiveProcess>> sampled = take_sample(recording);
  if (!sampled) return Status::Ok();  // the step is skipped; the runtime stays as it was
  std::vector<ActiveProcess> sample;
  for (ActiveProcess& p : *sampled) {
    // This program, matched by pid, and any process whose name contains "sonotap" are removed
    // before matching; an own_pid of 0 turns the pid filter off.
    if (services_.own_pid > 0 && p.pid == static_cast<uint32_t>(services_.own_pid)) continue;
    if (p.name && p.name->find("sonotap") != std::string::npos) continue;
    sample.push_back(std::move(p));
  }
  const std::vector<MatchedApp> matched = match_meeting_apps(sample, config.apps);
  const std::string signature = sample_signature(sample, matched);
  if (logged_signature_ != signature) {
    logging::log_info(kMeetingDetectorLogTarget, "Meeting detector sample: " + signature);
    logged_signature_ = signature;
  }

  // Steady time drives the debounce and grace, so wall-clock jumps cannot shorten or stretch them;
  // wall time only dates the event.
  const steady_clock::time_point now = services_.clock.steady_now();
  const std::string sample_time = format_detected_at(services_.clock.wall_now());
  MeetingPhase before = MeetingPhase::kIdle, after = MeetingPhase::kIdle;
  // The step runs under the runtime lock, and the phases before and after it are captured, so
  // logging and emitting happen after the lock is released.
  std::optional<MeetingDetectorEvent> event =
      services_.handle.with_runtime([&](DetectorRuntime& runtime) {
        before = runtime.phase;
        std::optional<MeetingDetectorEvent> out =
            step_meeting_phase(runtime, config, matched, now, sample_time);
        after = runtime.phase;
        return out;
      });
  if (before != after) {
    logging::log_info(kMeetingDetectorLogTarget, std::string("Meeting detector phase: ") +
                                                     meeting_phase_name(before) + " -> " +
                                                     meeting_phase_name(after));
  }
  if (event) {
    logging::log_info(kMeetingDetectorLogTarget, "Meeting detector: " + event->type + " (" +
                                                     event->app_name.value_or("") + ")");
    // An empty emit callback still leaves the event logged.
    if (services_.emit) services_.emit(event->to_json());
  }
  return Status::Ok();
}

}  // namespace kavro::live
