// sonotap/file_audio_input.cpp
#include "sonotap/file_audio_input.h"

#include <samplerate.h>

#include <algorithm>
#include <cstring>

#include "sonotap/core/wav_reader.h"

namespace kavro::sonotap {
namespace {

// Plays one converted file, then silence.
class FileSource final : public SampleSource {
 public:
  FileSource(std::optional<std::filesystem::path> path, int channels)
      : path_(std::move(path)), channels_(channels) {}

  Status prepare() override {
    if (!path_) return Status::Ok();
    KAVRO_ASSIGN_OR_RETURN(samples_, load_wav_as_48k(*path_, channels_));
    return Status::Ok();
  }

  void next(std::span<float> out) override {
    const size_t at = std::min(cursor_, samples_.size());
    const size_t n = std::min(out.size(), samples_.size() - at);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
    cursor_ += n;
  }

 private:
  const std::optional<std::filesystem::path> path_;
  const int channels_;
  std::vector<float> samples_;
  size_t cursor_ = 0;
};

}  // namespace

MicrophoneDevice file_input_microphone() { return {"sonotap-file-microphone", "File microphone"}; }

Result<std::vector<float>> load_wav_as_48k(const std::filesystem::path& path, int channels) {
  const std::string prefix = "cannot use " + path.string() + " as audio: ";
  std::optional<WavReader> wav = WavReader::open(path);
  if (!wav) return InvalidArgument(prefix + "not a readable 16-bit PCM WAV file with samples");
  const size_t frames = wav->frame_count();
  const int in_channels = wav->channels;
  std::vector<float> converted(frames * static_cast<size_t>(channels));
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* frame = &wav->samples[f * static_cast<size_t>(in_channels)];
    if (channels == 1) {
      float sum = 0;
      for (int c = 0; c < in_channels; ++c) sum += static_cast<float>(frame[c]) / 32767.0f;
      converted[f] = sum / static_cast<float>(in_channels);
    } else {
      for (int c = 0; c < channels; ++c) {
        converted[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
            static_cast<float>(frame[std::min(c, in_channels - 1)]) / 32767.0f;
      }
    }
  }
  if (wav->sample_rate == kTargetSampleRate) return converted;
  const double ratio = static_cast<double>(kTargetSampleRate) / wav->sample_rate;
  std::vector<float> out(static_cast<size_t>(static_cast<double>(frames) * ratio + 64) *
                         static_cast<size_t>(channels));
  SRC_DATA data{};
  data.data_in = converted.data();
  data.input_frames = static_cast<long>(frames);
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size() / static_cast<size_t>(channels));
  data.src_ratio = ratio;
  if (int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, channels); rc != 0) {
    return Error(prefix + "resampling failed: " + src_strerror(rc));
  }
  out.resize(static_cast<size_t>(data.output_frames_gen) * static_cast<size_t>(channels));
  return out;
}

std::unique_ptr<AudioInput> make_file_audio_input(std::optional<std::filesystem::path> microphone,
                                                  std::optional<std::filesystem::path> system) {
  return std::make_unique<PacedAudioInput>(std::make_unique<FileSource>(std::move(microphone), 1),
                                           std::make_unique<FileSource>(std::move(system), 2),
                                           file_input_microphone());
}

}  // namespace kavro::sonotap
