// audio/audio_editor_test_support.h
// Helpers for the audio editor's tests: a thread-safe log of progress events
// that a test can wait on, and the list of this process's child processes
// (to show that no tool outlives its job). Header-only; tests only.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_editor_jobs.h"
#include "base/json.h"
#include "testing/process_table.h"

namespace kavro::audio_editor::test_support {

// Collects "audio-editor-progress" payloads; any thread may emit.
class EventLog {
 public:
  EmitFn sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
      cv_.notify_all();
    };
  }

  std::vector<Json> payloads() const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Json& e : events_) out.push_back(e["payload"]);
    return out;
  }

  std::vector<std::string> event_names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Json& e : events_) out.push_back(e["event"]);
    return out;
  }

  // The phases with consecutive repeats of "processing" folded into one.
  std::vector<std::string> folded_phases() const {
    std::vector<std::string> out;
    for (const Json& p : payloads()) {
      std::string phase = p["phase"];
      if (out.empty() || out.back() != phase || phase != "processing") out.push_back(phase);
    }
    return out;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  // Waits until `ready()` holds, checking it at every event (the job sends
  // one at least every 200 ms while its tool runs). False after a minute,
  // which only a broken job reaches.
  bool wait_until(const std::function<bool()>& ready) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      lock.unlock();
      bool ok = ready();
      lock.lock();
      return ok;
    });
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// The pids of this process's children, zombies included.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : kavro::testing::process_table()) {
    if (entry.ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

}  // namespace kavro::audio_editor::test_support
