// sonotap/late_source_audio_input.cpp
#include "sonotap/late_source_audio_input.h"

#include <cstdlib>

namespace kavro::sonotap {

std::optional<LateSource> LateSource::parse(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string name = text.substr(0, colon);
  const std::string number = text.substr(colon + 1);
  LateSource late;
  if (name == "mic") {
    late.source = AudioSource::kMicrophone;
  } else if (name == "system") {
    late.source = AudioSource::kSystem;
  } else {
    return std::nullopt;
  }
  char* end = nullptr;
  late.seconds = std::strtod(number.c_str(), &end);
  if (number.empty() || *end != '\0' || !(late.seconds >= 0)) return std::nullopt;
  return late;
}

LateSourceAudioInput::LateSourceAudioInput(std::unique_ptr<AudioInput> inner, LateSource late)
    : inner_(std::move(inner)), late_(late) {}

LateSourceAudioInput::~LateSourceAudioInput() { stop(); }

Status LateSourceAudioInput::start(const InputRequest& request, AudioInputCallbacks callbacks) {
  {
    std::lock_guard lock(mu_);
    held_.clear();
    release_at_ = host_now_seconds() + late_.seconds;
  }
  auto on_audio = callbacks.on_audio;
  callbacks.on_audio = [this, on_audio](AudioSource source, double t, std::span<const float> s) {
    if (source != late_.source) {
      on_audio(source, t, s);
      return;
    }
    std::lock_guard lock(mu_);
    if (host_now_seconds() < release_at_) {
      held_.push_back({t, std::vector<float>(s.begin(), s.end())});
      return;
    }
    for (const Held& h : held_) on_audio(source, h.first_sample_seconds, h.samples);
    held_.clear();
    on_audio(source, t, s);
  };
  return inner_->start(request, std::move(callbacks));
}

void LateSourceAudioInput::stop() { inner_->stop(); }

std::optional<MicrophoneDevice> LateSourceAudioInput::default_microphone() {
  return inner_->default_microphone();
}

std::optional<MicrophoneDevice> LateSourceAudioInput::find_microphone(const std::string& id) {
  return inner_->find_microphone(id);
}

}  // namespace kavro::sonotap
