// sonotap/synthetic_audio_input.cpp
#include "sonotap/synthetic_audio_input.h"

#include <cmath>
#include <numbers>

namespace kavro::sonotap {
namespace {

class ToneSource final : public SampleSource {
 public:
  ToneSource(double frequency, int channels)
      : step_(frequency / kTargetSampleRate), channels_(channels) {}

  void next(std::span<float> out) override {
    for (size_t i = 0; i + static_cast<size_t>(channels_) <= out.size();
         i += static_cast<size_t>(channels_)) {
      const float v =
          kSyntheticAmplitude * static_cast<float>(std::sin(2 * std::numbers::pi * phase_));
      for (int c = 0; c < channels_; ++c) out[i + static_cast<size_t>(c)] = v;
      phase_ += step_;
      if (phase_ >= 1) phase_ -= 1;
    }
  }

 private:
  const double step_;  // cycles per sample
  const int channels_;
  double phase_ = 0;
};

}  // namespace

MicrophoneDevice synthetic_input_microphone() {
  return {"sonotap-synthetic-microphone", "Synthetic microphone"};
}

std::unique_ptr<AudioInput> make_synthetic_audio_input() {
  return std::make_unique<PacedAudioInput>(std::make_unique<ToneSource>(440, 1),
                                           std::make_unique<ToneSource>(660, 2),
                                           synthetic_input_microphone());
}

}  // namespace kavro::sonotap
