// sonotap/fault_injecting_audio_input.h
// Test faults around a real input, chosen by environment variables:
//   SONOTAP_FAULT_START_FAILURES=<n>      the first n starts fail with
//                                         "forced start failure (test fault)";
//   SONOTAP_FAULT_STOP_AFTER_SECONDS=<s>  once, s seconds into a run, the run
//                                         stops by itself: no more buffers, and
//                                         on_unexpected_stop("stream stopped
//                                         (test fault)");
//   SONOTAP_FAULT_DEVICE_FILE=<path>      the default microphone is read from
//                                         the file: its first line is the id,
//                                         the second the name (the id when
//                                         missing); no device while the file is
//                                         missing or empty.
// Threading: as the wrapped input; the stop timer runs on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sonotap/audio_input.h"

namespace kavro::sonotap {

struct InputFaults {
  int start_failures = 0;
  std::optional<double> stop_after_seconds;
  std::optional<std::filesystem::path> device_file;

  bool any() const { return start_failures > 0 || stop_after_seconds || device_file; }
};

class FaultInjectingAudioInput final : public AudioInput {
 public:
  FaultInjectingAudioInput(std::unique_ptr<AudioInput> inner, InputFaults faults);
  ~FaultInjectingAudioInput() override;

  Status start(const InputRequest& request, AudioInputCallbacks callbacks) override;
  void stop() override;
  std::optional<MicrophoneDevice> default_microphone() override;
  std::optional<MicrophoneDevice> find_microphone(const std::string& id) override;

 private:
  void stop_timer();

  const std::unique_ptr<AudioInput> inner_;
  const InputFaults faults_;
  int starts_ = 0;                     // touched by start() only
  bool stop_fired_ = false;            // touched by start() and the timer; ordered by the join
  std::atomic<bool> dropping_{false};  // the run stopped by itself: buffers are dropped
  std::thread timer_;
  std::mutex mu_;  // guards cancel_
  std::condition_variable wake_;
  bool cancel_ = false;  // guarded by mu_
};

}  // namespace kavro::sonotap
