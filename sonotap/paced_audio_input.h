// sonotap/paced_audio_input.h
// An input that makes its audio itself and delivers it at real-time pace: every
// kTick (100 ms) the buffers of 480 frames (10 ms) that became ready meanwhile,
// microphone then system audio for each 10 ms, from a SampleSource per source,
// stamped on one shared count from a start time on the sample grid, so both
// sources of a run are aligned exactly. The file and synthetic inputs are built
// on it. The sample sources keep their place across runs. Threading:
// start()/stop() from one thread at a time; one pacing thread per run calls the
// callbacks; the sample sources are touched only by it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sonotap/audio_input.h"

namespace kavro::sonotap {

// Makes the next samples of one source: 48 kHz, interleaved.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Called once before the first run; a failure fails that start.
  virtual Status prepare() { return Status::Ok(); }
  // Fills `out` (frames × channels values) with the next frames.
  virtual void next(std::span<float> out) = 0;
};

class PacedAudioInput : public AudioInput {
 public:
  static constexpr int kBufferFrames = 480;
  // Longer than the PulseAudio input's fragment (kInputPeriod): these inputs
  // stand in for it in tests and benchmarks, where a frame's latency does not
  // matter but each wake-up of the pacing thread and of the capture worker
  // costs CPU.
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr int kBuffersPerTick = static_cast<int>(kTick / std::chrono::milliseconds(10));

  PacedAudioInput(std::unique_ptr<SampleSource> microphone, std::unique_ptr<SampleSource> system,
                  MicrophoneDevice device);
  ~PacedAudioInput() override;

  Status start(const InputRequest& request, AudioInputCallbacks callbacks) override;
  void stop() override;
  std::optional<MicrophoneDevice> default_microphone() override { return device_; }
  std::optional<MicrophoneDevice> find_microphone(const std::string& id) override;

 private:
  void run(InputRequest request, AudioInputCallbacks callbacks, double start_seconds);

  const std::unique_ptr<SampleSource> microphone_;
  const std::unique_ptr<SampleSource> system_;
  const MicrophoneDevice device_;
  bool prepared_ = false;  // touched by start() only
  std::thread thread_;     // the running run's pacing thread; touched by start()/stop()
  std::mutex mu_;          // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace kavro::sonotap
