// sonotap/legacy_sink.cpp
#include "sonotap/legacy_sink.h"

#include <algorithm>

#include "sonotap/audio_input.h"
#include "sonotap/core/pcm16.h"

namespace kavro::sonotap {

LegacySink::LegacySink(uint8_t source, RecognitionSink& recognition, WavWriter* master,
                       TrackFailures& failures)
    : source_(source),
      recognition_(recognition),
      master_(master),
      failures_(failures),
      queue_(source == 0 ? "app.kavro.capture.legacy.mic" : "app.kavro.capture.legacy.system") {}

void LegacySink::consume(std::vector<float> samples, int64_t position_samples) {
  queue_.post([this, samples = std::move(samples), position_samples] {
    const auto position = static_cast<uint64_t>(std::max<int64_t>(position_samples, 0));
    // Integer milliseconds of the position: exact at every length of capture.
    const uint64_t ms = position * 1000 / kTargetSampleRate;
    if (master_) failures_.note(master_->write(pcm16::from_floats(samples), ms));
    std::vector<float> mono;
    if (source_ == 0) {
      mono = samples;
    } else {
      mono.resize(samples.size() / 2);
      for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    }
    std::vector<float> decimated = decimator_.decimate(mono);
    if (!decimated.empty()) recognition_.consume(pcm16::from_floats(decimated), ms);
  });
}

void LegacySink::close() {
  queue_.sync([this] {
    std::vector<float> tail = decimator_.flush();
    if (!tail.empty()) recognition_.consume_contiguous(pcm16::from_floats(tail));
    recognition_.close();
    if (master_) failures_.note(master_->close());
  });
}

}  // namespace kavro::sonotap
