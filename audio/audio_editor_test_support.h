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
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

}  // namespace kavro::audio_editor::test_support
