// sonotap/late_source_audio_input.h
// A test fault around a real input: one source's first data comes late, as
// from a device or a sound server that starts slowly. Chosen by
//   SONOTAP_FAULT_LATE_SOURCE=<mic|system>:<seconds>
// For the first <seconds> of every run, that source's buffers are held back;
// with its first buffer after that, they are handed on together, in order and
// with their own stamps, so the source's audio from the start comes <seconds>
// after the other source's.
// Threading: as the wrapped input; the held buffers are guarded by a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sonotap/audio_input.h"

namespace kavro::sonotap {

struct LateSource {
  AudioSource source = AudioSource::kMicrophone;
  double seconds = 0;

  // "mic:1.9" or "system:0.5"; nothing for any other text.
  static std::optional<LateSource> parse(const std::string& text);
};

class LateSourceAudioInput final : public AudioInput {
 public:
  LateSourceAudioInput(std::unique_ptr<AudioInput> inner, LateSource late);
  ~LateSourceAudioInput() override;

  Status start(const InputRequest& request, AudioInputCallbacks callbacks) override;
  void stop() override;
  std::optional<MicrophoneDevice> default_microphone() override;
  std::optional<MicrophoneDevice> find_microphone(const std::string& id) override;

 private:
  struct Held {
    double first_sample_seconds = 0;
    std::vector<float> samples;
  };

  const std::unique_ptr<AudioInput> inner_;
  const LateSource late_;
  std::mutex mu_;           // guards the fields below
  double release_at_ = 0;   // host time from which the source's buffers flow
  std::vector<Held> held_;  // its buffers held back so far, oldest first
};

}  // namespace kavro::sonotap
