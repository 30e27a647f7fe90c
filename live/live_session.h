// live/live_session.h
// One live session: its identity, languages, state text, segments, levels,
// audio clock, voice clock, capture child and connection routes. The start
// command creates it whole; every thread that works on it (commands, the
// capture readers, watchdogs, finalising, the card feed) holds its own
// shared reference.
// Threading: the text fields (state, languages, provider, segments) sit
// under one mutex, the counters are atomics, the child and the routes have
// a lock each; no lock is held across a wait, a signal or an emission.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/json.h"
#include "base/status.h"
#include "live/command_channel.h"
#include "live/live_types.h"

namespace kavro::live {

// The six session states.
inline constexpr char kConnecting[] = "connecting";
inline constexpr char kRecording[] = "recording";
inline constexpr char kPaused[] = "paused";
inline constexpr char kStopping[] = "stopping";
inline constexpr char kFailed[] = "failed";
inline constexpr char kIdle[] = "idle";

// What the page sees of a session.
struct LiveSnapshot {
  std::string state = kIdle;
  std::optional<std::string> session_id;
  uint32_t epoch = 0;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  std::optional<std::string> started_at;
  uint64_t elapsed_ms = 0;
  float mic_level = 0;
  float system_level = 0;
  std::vector<LiveSegment> segments;

  // Keys in declared order (command answers): state, sessionId, epoch,
  // sourceLanguage, targetLanguage, startedAt, elapsedMs, micLevel,
  // systemLevel, segments. Event payloads re-key it alphabetically.
  OrderedJson to_json() const;
};

// A 32-bit level as the page reads it: its shortest decimal text, widened to
// double; null when it is not finite.
OrderedJson level_json(float level);

struct SessionInit {
  std::string session_id;
  std::string title;  // trimmed
  std::string started_at;
  uint64_t started_wall_ms = 0;
  std::filesystem::path session_dir;
  std::filesystem::path socket_path;
  std::string source_language;
  std::string target_language;
  uint32_t epoch = 0;
  bool wants_mic = true;
  bool dual_channel = true;
  bool voice_enhancement = false;
  std::chrono::steady_clock::time_point started_steady;
};

class LiveSession {
 public:
  explicit LiveSession(SessionInit init);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string session_id;
  const std::string title;
  const std::string started_at;
  const uint64_t started_wall_ms;
  const std::filesystem::path session_dir;
  const std::filesystem::path socket_path;
  const bool wants_mic;
  const bool dual_channel;
  const bool voice_enhancement;

  LiveSnapshot snapshot() const;

  std::string state() const;
  void set_state(std::string state);
  // Sets `state` unless the session is already "stopping", "failed" or
  // "idle": a late line of the capture program never revives a session that
  // is ending or has failed. False when it was left as it was; `kept` (when
  // given) then receives the state it kept.
  bool set_state_if_running(std::string state, std::string* kept = nullptr);
  // Sets "failed" unless the session is "stopping" or "idle"; the previous
  // state when it changed, nothing otherwise.
  std::optional<std::string> fail_unless_ending();

  void set_languages(std::string source, std::string target);
  std::optional<std::string> provider() const;
  void set_provider(std::optional<std::string> provider);
  std::vector<LiveSegment> segments() const;
  // Replaces the list whole (a session rebuilt from its folder).
  void replace_segments(std::vector<LiveSegment> segments);
  std::string source_language() const;
  std::string target_language() const;
  // Runs `fn(segments)` under the session's mutex (the provider ingest: the
  // update, the echo pass, the sort and the file write form one step).
  template <typename Fn>
  auto with_segments(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(segments_);
  }

  std::atomic<uint32_t> epoch;
  // Raised only (an atomic maximum).
  void raise_elapsed_ms(uint64_t ms);
  uint64_t elapsed_ms() const { return elapsed_ms_.load(std::memory_order_relaxed); }
  std::atomic<float> mic_level{0};
  std::atomic<float> system_level{0};
  std::atomic<bool> auto_stopped_silence{false};

  void mark_voice_activity(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point last_voice() const;

  // The capture child. store_child() once; take_child() by finalising.
  void store_child(ChildProcess child);
  std::optional<ChildProcess> take_child();
  // The child's pid while it is held; nothing once taken.
  std::optional<pid_t> child_pid() const;
  // Sends `sig` to the held child: "sonotap is not running" when none is held.
  Status signal_child(int sig) const;

  // Routes of the connection tasks by source (the audio path reads them).
  void set_route(AudioSource source, std::shared_ptr<CommandChannel> channel);
  std::shared_ptr<CommandChannel> route(AudioSource source) const;
  // Removes every route and hands them back (end-of-voice goes to them).
  std::vector<std::shared_ptr<CommandChannel>> take_routes();
  size_t route_count() const;

  // The running connection tasks by source; a replaced handle is dropped
  // without aborting its task.
  void set_handle(AudioSource source, std::shared_ptr<ConnectionHandle> handle);
  std::vector<std::shared_ptr<ConnectionHandle>> take_handles();

 private:
  mutable std::mutex mu_;  // guards state_, languages, provider_, segments_
  std::string state_ = kConnecting;
  std::string source_language_;
  std::string target_language_;
  std::optional<std::string> provider_;
  std::vector<LiveSegment> segments_;

  std::atomic<uint64_t> elapsed_ms_{0};
  std::atomic<int64_t> last_voice_ns_;

  mutable std::mutex child_mu_;  // guards child_, child_handle_
  std::optional<ChildProcess> child_;
  ProcessHandle child_handle_;
  pid_t child_pid_ = -1;

  mutable std::mutex routes_mu_;  // guards routes_
  std::map<AudioSource, std::shared_ptr<CommandChannel>> routes_;

  mutable std::mutex handles_mu_;  // guards handles_
  std::map<AudioSource, std::shared_ptr<ConnectionHandle>> handles_;
};

}  // namespace kavro::live
