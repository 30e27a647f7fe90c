// sonotap/paced_audio_input.cpp
#include "sonotap/paced_audio_input.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace kavro::sonotap {

PacedAudioInput::PacedAudioInput(std::unique_ptr<SampleSource> microphone,
                                 std::unique_ptr<SampleSource> system, MicrophoneDevice device)
    : microphone_(std::move(microphone)), system_(std::move(system)), device_(std::move(device)) {}

PacedAudioInput::~PacedAudioInput() { stop(); }

std::optional<MicrophoneDevice> PacedAudioInput::find_microphone(const std::string& id) {
  if (id == device_.id) return device_;
  return std::nullopt;
}

Status PacedAudioInput::start(const InputRequest& request, AudioInputCallbacks callbacks) {
  stop();
  if (!prepared_) {
    KAVRO_RETURN_IF_ERROR(microphone_->prepare());
    KAVRO_RETURN_IF_ERROR(system_->prepare());
    prepared_ = true;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  const double start_seconds = host_now_on_sample_grid();
  thread_ = std::thread([this, request, callbacks = std::move(callbacks), start_seconds] {
    run(request, callbacks, start_seconds);
  });
  pthread_setname_np(thread_.native_handle(), "sonotap-input");
  return Status::Ok();
}

void PacedAudioInput::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PacedAudioInput::run(InputRequest request, AudioInputCallbacks callbacks,
                          double start_seconds) {
  using std::chrono::steady_clock;
  const int64_t start_index = std::llround(start_seconds * kTargetSampleRate);
  const steady_clock::time_point start_time{
      std::chrono::nanoseconds(static_cast<int64_t>(std::llround(start_seconds * 1e9)))};
  std::vector<float> mic(kBufferFrames), system(kBufferFrames * 2);
  for (int64_t k = 0;; k += kBuffersPerTick) {
    // Buffer k holds the audio of [k, k + 1) × 10 ms: it is ready at the end;
    // one wake-up hands on the buffers of a whole tick.
    const auto ready = start_time + std::chrono::milliseconds(10 * (k + kBuffersPerTick));
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_until(lock, ready, [&] { return stopping_; })) return;
    }
    for (int64_t b = k; b < k + kBuffersPerTick; ++b) {
      const double stamp = static_cast<double>(start_index + b * kBufferFrames) / kTargetSampleRate;
      if (request.microphone) {
        microphone_->next(mic);
        callbacks.on_audio(AudioSource::kMicrophone, stamp, mic);
      }
      if (request.system_audio) {
        system_->next(system);
        callbacks.on_audio(AudioSource::kSystem, stamp, system);
      }
    }
    if (callbacks.on_delivered) callbacks.on_delivered();
  }
}

}  // namespace kavro::sonotap
