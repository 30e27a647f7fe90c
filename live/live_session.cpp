// live/live_session.cpp
#include "live/live_session.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kavro::live {
namespace {

// Steady time points are kept as a nanosecond count in an atomic int64, so last_voice() can
// rebuild them without a lock.
int64_t to_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The states set_state_if_running() refuses to leave. fail_unless_ending() tests only "stopping"
// and "idle", so a "failed" session passes it.
bool ending(const std::string& state) {
  return state == kStopping || state == kFailed || state == kIdle;
}

}  // namespace

// NaN and infinities become null because JSON has no value for them. to_chars writes the float's
// shortest round-trip text, and strtod reads that text as a double, so the page gets 0.1 rather
// than the 0.10000000149011612 a plain widening gives. If to_chars fails, the plain widening is
// used.
OrderedJson level_json(float level) {
  if (!std::isfinite(level)) return OrderedJson(nullptr);
  char buf[32];
  // One byte of buf is held back for the terminator that strtod needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, level);
  if (ec != std::errc()) return OrderedJson(static_cast<double>(level));
  *end = '\0';
  return OrderedJson(std::strtod(buf, nullptr));
}

OrderedJson LiveSnapshot::to_json() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  // OrderedJson keeps insertion order, so the order of these assignments is the key order of
  // command answers.
  OrderedJson j;
  j["state"] = state;
  j["sessionId"] = opt(session_id);
  j["epoch"] = epoch;
  j["sourceLanguage"] = opt(source_language);
  j["targetLanguage"] = opt(target_language);
  j["startedAt"] = opt(started_at);
  j["elapsedMs"] = elapsed_ms;
  j["micLevel"] = level_json(mic_level);
  j["systemLevel"] = level_json(system_level);
  OrderedJson list = OrderedJson::array();
  for (const LiveSegment& s : segments) list.push_back(s.to_json());
  j["segments"] = std::move(list);
  return j;
}

LiveSession::LiveSession(SessionInit init)
    : session_id(std::move(init.session_id)),
      title(std::move(init.title)),
      started_at(std::move(init.started_at)),
      started_wall_ms(init.started_wall_ms),
      session_dir(std::move(init.session_dir)),
      socket_path(std::move(init.socket_path)),
      wants_mic(init.wants_mic),
      dual_channel(init.dual_channel),
      voice_enhancement(init.voice_enhancement),
      epoch(init.epoch),
      source_language_(std::move(init.source_language)),
      target_language_(std::move(init.target_language)),
      last_voice_ns_(to_ns(init.started_steady)) {}

// The state, languages and segments are read together under mu_. The epoch, elapsed time and
// levels are atomics, read one by one with relaxed order, so they can come from slightly different
// moments. The segments are copied whole.
LiveSnapshot LiveSession::snapshot() const {
  LiveSnapshot s;
  std::lock_guard lock(mu_);
  s.state = state_;
  s.session_id = session_id;
  s.epoch = epoch.load(std::memory_order_relaxed);
  s.source_language = source_language_;
  s.target_language = target_language_;
  s.started_at = started_at;
  s.elapsed_ms = elapsed_ms();
  s.mic_level = mic_level.load(std::memory_order_relaxed);
  s.system_level = system_level.load(std::memory_order_relaxed);
  s.segments = segments_;
  return s;
}

std::string LiveSession::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void LiveSession::set_state(std::string state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// For example, a session in "stopping" asked for "recording" keeps "stopping", returns false and
// writes "stopping" into `kept`.
bool LiveSession::set_state_if_running(std::string state, std::string* kept) {
  std::lock_guard lock(mu_);
  if (ending(state_)) {
    if (kept) *kept = state_;
    return false;
  }
  state_ = std::move(state);
  return true;
}

std::optional<std::string> LiveSession::fail_unless_ending() {
  std::lock_guard lock(mu_);
  if (state_ == kStopping || state_ == kIdle) return std::nullopt;
  // Returns the state being replaced. From "failed" it returns "failed" and the state stays
  // "failed".
  return std::exchange(state_, kFailed);
}

void LiveSession::set_languages(std::string source, std::string target) {
  std::lock_guard lock(mu_);
  source_language_ = std::move(source);
  target_language_ = std::move(target);
}

std::optional<std::string> LiveSession::provider() const {
  std::lock_guard lock(mu_);
  return provider_;
}

void LiveSession::set_provider(std::optional<std::string> provider) {
  std::lock_guard lock(mu_);
  provider_ = std::move(provider);
}

std::vector<LiveSegment> LiveSession::segments() const {
  std::lock_guard lock(mu_);
  return segments_;
}

void LiveSession::replace_segments(std::vector<LiveSegment> segments) {
  std::lock_guard lock(mu_);
  segments_ = std::move(segments);
}

std::string LiveSession::source_language() const {
  std::lock_guard lock(mu_);
  return source_language_;
}

std::string LiveSession::target_language() const {
  std::lock_guard lock(mu_);
  return target_language_;
}

// compare_exchange_weak reloads `seen` whenever it fails, so the loop ends once the stored value
// is at least `ms`. With 900 stored, a call with 700 changes nothing. Calls with 1000 and 1200
// racing each other leave 1200.
void LiveSession::raise_elapsed_ms(uint64_t ms) {
  uint64_t seen = elapsed_ms_.load(std::memory_order_relaxed);
  while (seen < ms && !elapsed_ms_.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
  }
}

void LiveSession::mark_voice_activity(std::chrono::steady_clock::time_point now) {
  // A plain store, not a maximum: the last write wins, even if it carries an earlier time point.
  last_voice_ns_.store(to_ns(now), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point LiveSession::last_voice() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(last_voice_ns_.load(std::memory_order_relaxed)));
}

// The pid and the process handle are read before `child` is moved into the member. The cached
// handle lets signal_child() send its signal without holding child_mu_.
void LiveSession::store_child(ChildProcess child) {
  std::lock_guard lock(child_mu_);
  child_pid_ = child.pid();
  child_handle_ = child.handle();
  child_ = std::move(child);
}

std::optional<ChildProcess> LiveSession::take_child() {
  std::lock_guard lock(child_mu_);
  // Moving out of the optional leaves it engaged with a moved-from value, hence the reset.
  // child_pid_ is left as it was, but child_pid() checks child_ first.
  std::optional<ChildProcess> child = std::move(child_);
  child_.reset();
  child_handle_ = ProcessHandle();
  return child;
}

std::optional<pid_t> LiveSession::child_pid() const {
  std::lock_guard lock(child_mu_);
  if (!child_) return std::nullopt;
  return child_pid_;
}

// The handle is copied under child_mu_ and signalled after the lock is dropped. A take_child() in
// between still leaves the signal going to the copied handle.
Status LiveSession::signal_child(int sig) const {
  ProcessHandle handle;
  {
    std::lock_guard lock(child_mu_);
    if (!child_) return FailedPrecondition("sonotap is not running");
    handle = child_handle_;
  }
  return handle.signal(sig);
}

void LiveSession::set_route(AudioSource source, std::shared_ptr<CommandChannel> channel) {
  std::lock_guard lock(routes_mu_);
  // Replaces any channel already set for that source.
  routes_[source] = std::move(channel);
}

std::shared_ptr<CommandChannel> LiveSession::route(AudioSource source) const {
  std::lock_guard lock(routes_mu_);
  auto it = routes_.find(source);
  return it == routes_.end() ? nullptr : it->second;
}

// Channels come back in the map's AudioSource key order. Afterwards route() returns nullptr for
// every source.
std::vector<std::shared_ptr<CommandChannel>> LiveSession::take_routes() {
  std::lock_guard lock(routes_mu_);
  std::vector<std::shared_ptr<CommandChannel>> out;
  for (auto& [source, channel] : routes_) out.push_back(std::move(channel));
  routes_.clear();
  return out;
}

size_t LiveSession::route_count() const {
  std::lock_guard lock(routes_mu_);
  return routes_.size();
}

}  // namespace kavro::live

namespace kavro::live {

void LiveSession::set_handle(AudioSource source, std::shared_ptr<ConnectionHandle> handle) {
  std::lock_guard lock(handles_mu_);
  handles_[source] = std::move(handle);
}

// Moves every handle out and clears the map. Nothing here aborts the tasks; that is left to the
// caller.
std::vector<std::shared_ptr<ConnectionHandle>> LiveSession::take_handles() {
  std::lock_guard lock(handles_mu_);
  std::vector<std::shared_ptr<ConnectionHandle>> out;
  for (auto& [source, handle] : handles_) out.push_back(std::move(handle));
  handles_.clear();
  return out;
}

}  // namespace kavro::live
