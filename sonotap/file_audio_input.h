// sonotap/file_audio_input.h
// The file input: plays WAV files at real-time pace as the microphone
// (SONOTAP_MIC_FILE) and the system audio (SONOTAP_SYSTEM_FILE). A file of any
// rate and channel count (16-bit PCM) is converted once, at the first start, to
// 48 kHz mono for the microphone and 48 kHz stereo for system audio; after its
// end, and without a file, the source continues with silence until stopped.
// Each file keeps its place across pauses and restarts.
// Threading: as PacedAudioInput.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/status.h"
#include "sonotap/paced_audio_input.h"

namespace kavro::sonotap {

// The microphone that the file input reports.
MicrophoneDevice file_input_microphone();

// The samples of a WAV file, converted to 48 kHz with `channels` channels
// (1: the mean of all channels; 2: mono doubled, or the first two channels).
// Fails with "cannot use <path> as audio: ..." for a file it cannot read.
Result<std::vector<float>> load_wav_as_48k(const std::filesystem::path& path, int channels);

std::unique_ptr<AudioInput> make_file_audio_input(std::optional<std::filesystem::path> microphone,
                                                  std::optional<std::filesystem::path> system);

}  // namespace kavro::sonotap
