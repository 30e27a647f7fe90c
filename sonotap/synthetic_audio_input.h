// sonotap/synthetic_audio_input.h
// The synthetic input: a steady tone per source at real-time pace, for runs
// that need audio but no server and no files. The microphone is a 440 Hz
// sine, the system audio a 660 Hz sine in both channels, each at half scale.
// Threading: as PacedAudioInput.
#pragma once

#include <memory>

#include "sonotap/paced_audio_input.h"

namespace kavro::sonotap {

inline constexpr float kSyntheticAmplitude = 0.5f;

MicrophoneDevice synthetic_input_microphone();
std::unique_ptr<AudioInput> make_synthetic_audio_input();

}  // namespace kavro::sonotap
