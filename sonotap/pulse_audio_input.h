// sonotap/pulse_audio_input.h
// The PulseAudio input (also served by PipeWire's PulseAudio server): the
// microphone is the default source, recorded as 48 kHz float32 mono; system
// audio is the monitor of the default sink, 48 kHz float32 stereo. Each run
// opens fresh streams; the microphone stream is bound to the source it
// opened and ends when that source goes away, which reports an unexpected
// stop. The microphone's id is the source's name, its name the description.
// Threading: start()/stop() from one thread at a time; default_microphone()
// and find_microphone() from any thread (the connection has its own lock);
// buffers arrive on the PulseAudio main loop's thread.
#pragma once

#include <memory>
#include <mutex>

#include "sonotap/audio_input.h"
#include "sonotap/pulse_context.h"

namespace kavro::sonotap {

class PulseAudioInput final : public AudioInput {
 public:
  PulseAudioInput() = default;
  ~PulseAudioInput() override;

  Status start(const InputRequest& request, AudioInputCallbacks callbacks) override;
  void stop() override;
  std::optional<MicrophoneDevice> default_microphone() override;
  std::optional<MicrophoneDevice> find_microphone(const std::string& id) override;

 private:
  // The live connection, made again when the last one failed.
  Result<std::shared_ptr<PulseContext>> connection();

  std::mutex mu_;                          // guards context_
  std::shared_ptr<PulseContext> context_;  // guarded by mu_
  // The running run's streams; touched by start()/stop() only.
  std::unique_ptr<PulseRecordStream> microphone_;
  std::unique_ptr<PulseRecordStream> system_;
};

}  // namespace kavro::sonotap
