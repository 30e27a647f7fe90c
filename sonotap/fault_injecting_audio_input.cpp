// sonotap/fault_injecting_audio_input.cpp
#include "sonotap/fault_injecting_audio_input.h"

#include <chrono>
#include <fstream>
#include <string>

#include "base/thread_name.h"

namespace kavro::sonotap {

FaultInjectingAudioInput::FaultInjectingAudioInput(std::unique_ptr<AudioInput> inner,
                                                   InputFaults faults)
    : inner_(std::move(inner)), faults_(std::move(faults)) {}

FaultInjectingAudioInput::~FaultInjectingAudioInput() { stop(); }

Status FaultInjectingAudioInput::start(const InputRequest& request, AudioInputCallbacks callbacks) {
  stop();
  if (starts_++ < faults_.start_failures) return Error("forced start failure (test fault)");
  dropping_ = false;
  auto on_audio = callbacks.on_audio;
  callbacks.on_audio = [this, on_audio](AudioSource source, double t, std::span<const float> s) {
    if (!dropping_) on_audio(source, t, s);
  };
  KAVRO_RETURN_IF_ERROR(inner_->start(request, callbacks));
  if (faults_.stop_after_seconds && !stop_fired_) {
    {
      std::lock_guard lock(mu_);
      cancel_ = false;
    }
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*faults_.stop_after_seconds));
    timer_ =
        start_named_thread("fault-timer", [this, delay, on_stop = callbacks.on_unexpected_stop] {
          std::unique_lock lock(mu_);
          if (wake_.wait_for(lock, delay, [&] { return cancel_; })) return;
          lock.unlock();
          stop_fired_ = true;
          dropping_ = true;
          on_stop("stream stopped (test fault)");
        });
  }
  return Status::Ok();
}

void FaultInjectingAudioInput::stop_timer() {
  if (!timer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    cancel_ = true;
  }
  wake_.notify_all();
  timer_.join();
}

void FaultInjectingAudioInput::stop() {
  stop_timer();
  inner_->stop();
}

std::optional<MicrophoneDevice> FaultInjectingAudioInput::default_microphone() {
  if (!faults_.device_file) return inner_->default_microphone();
  std::ifstream in(*faults_.device_file);
  std::string id, name;
  if (!in || !std::getline(in, id) || id.empty()) return std::nullopt;
  if (!std::getline(in, name) || name.empty()) name = id;
  return MicrophoneDevice{id, name};
}

std::optional<MicrophoneDevice> FaultInjectingAudioInput::find_microphone(const std::string& id) {
  if (!faults_.device_file) return inner_->find_microphone(id);
  auto current = default_microphone();
  if (current && current->id == id) return current;
  return std::nullopt;
}

}  // namespace kavro::sonotap
