// sonotap/core/kavro_aec.cpp
// The echo canceller's C surface over webrtc-audio-processing 0.3. Levels map
// onto its components: every level runs the echo canceller; level 1 adds the
// high-pass filter and moderate noise suppression, level 2 the high-pass filter
// and high noise suppression.
#include "sonotap/core/kavro_aec.h"

#include <algorithm>
#include <new>
#include <vector>

#include "sonotap/core/kavro_aec_internal.h"

namespace {

using webrtc::AudioProcessing;
using webrtc::NoiseSuppression;

// Applies the configuration of `level` (0 ... 2) to a running instance.
bool apply_level(AudioProcessing& apm, unsigned level) {
  if (apm.echo_cancellation()->Enable(true) != AudioProcessing::kNoError) return false;
  // Level 0 leaves the signal's low band alone; only enhancement filters it.
  if (apm.high_pass_filter()->Enable(level != 0) != AudioProcessing::kNoError) return false;
  NoiseSuppression* ns = apm.noise_suppression();
  if (level == 0) return ns->Enable(false) == AudioProcessing::kNoError;
  const auto ns_level = level == 1 ? NoiseSuppression::kModerate : NoiseSuppression::kHigh;
  return ns->set_level(ns_level) == AudioProcessing::kNoError &&
         ns->Enable(true) == AudioProcessing::kNoError;
}

// Frames of silence a new instance runs before its first real frame.
constexpr int kSettleFrames = 10;

// A new instance for the handle's stream format with `level` applied, or null.
std::unique_ptr<AudioProcessing> create_apm(const webrtc::StreamConfig& config, unsigned level) {
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create());
  if (!apm) return nullptr;
  const webrtc::ProcessingConfig processing = {{config, config, config, config}};
  if (apm->Initialize(processing) != AudioProcessing::kNoError) return nullptr;
  if (!apply_level(*apm, level)) return nullptr;
  // The echo canceller passes the near stream straight through in its first
  // frames (60 ms or more, until it has sized its reference buffer) and holds
  // 7 ms of it back from then on, so a few frames into the first real audio
  // its output said 7 ms over again, and a caller that puts the output back by
  // the latency had those first frames 7 ms early. 100 ms of silence at one
  // stream delay let it settle first: every real frame's output then lags by
  // kavro_aec_latency().
  std::vector<float> silence(config.num_frames(), 0.0f);
  float* channel[1] = {silence.data()};
  for (int i = 0; i < kSettleFrames; ++i) {
    std::fill(silence.begin(), silence.end(), 0.0f);
    if (apm->ProcessReverseStream(channel, config, config, channel) != AudioProcessing::kNoError) {
      return nullptr;
    }
    std::fill(silence.begin(), silence.end(), 0.0f);
    if (apm->set_stream_delay_ms(0) != AudioProcessing::kNoError ||
        apm->ProcessStream(channel, config, config, channel) != AudioProcessing::kNoError) {
      return nullptr;
    }
  }
  return apm;
}

// A library result that is not a failure: success, or the warning that a
// stream parameter was out of range and has been clamped.
bool succeeded(int result) {
  return result == AudioProcessing::kNoError ||
         result == AudioProcessing::kBadStreamParameterWarning;
}

bool valid_frame(const kavro_aec_handle* handle, const float* samples, int count) {
  return handle != nullptr && samples != nullptr && count == handle->frame_samples;
}

}  // namespace

extern "C" {

kavro_aec_handle* kavro_aec_create(unsigned sample_rate) {
  if (sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) return nullptr;
  auto* handle = new (std::nothrow) kavro_aec_handle();
  if (handle == nullptr) return nullptr;
  try {
    handle->sample_rate = static_cast<int>(sample_rate);
    handle->frame_samples = handle->sample_rate / 100;
    handle->config = webrtc::StreamConfig(handle->sample_rate, 1, false);
    handle->reference.assign(static_cast<size_t>(handle->frame_samples), 0.0f);
    handle->near.assign(static_cast<size_t>(handle->frame_samples), 0.0f);
    handle->apm = create_apm(handle->config, 0);
  } catch (const std::bad_alloc&) {
    handle->apm.reset();
  }
  if (!handle->apm) {
    delete handle;
    return nullptr;
  }
  return handle;
}

void kavro_aec_destroy(kavro_aec_handle* handle) { delete handle; }

const char* kavro_aec_engine_id(void) { return "webrtc-aec-0.3"; }

int kavro_aec_process_reverse(kavro_aec_handle* handle, const float* samples, int count) {
  if (!valid_frame(handle, samples, count)) return -1;
  std::copy_n(samples, count, handle->reference.data());
  const float* src[1] = {handle->reference.data()};
  float* dest[1] = {handle->reference.data()};
  if (!succeeded(handle->apm->ProcessReverseStream(src, handle->config, handle->config, dest))) {
    return -2;
  }
  return 0;
}

int kavro_aec_process_near(kavro_aec_handle* handle, float* samples, int count, int delay_ms) {
  if (!valid_frame(handle, samples, count)) return -1;
  if (!succeeded(handle->apm->set_stream_delay_ms(delay_ms))) return -3;
  std::copy_n(samples, count, handle->near.data());
  const float* src[1] = {handle->near.data()};
  float* dest[1] = {handle->near.data()};
  if (!succeeded(handle->apm->ProcessStream(src, handle->config, handle->config, dest))) return -2;
  std::copy_n(handle->near.data(), count, samples);
  return 0;
}

int kavro_aec_latency(const kavro_aec_handle* handle) {
  if (handle == nullptr) return -1;
  // What 0.3 holds back, by its structure (the test measures it): the echo
  // canceller works in 64-sample blocks of its 16 kHz band and keeps 7 ms of
  // the near stream; splitting into bands and joining them again adds 4
  // samples at 32 kHz and 46 at 48 kHz; the noise suppressor's overlapping
  // windows add 6 ms.
  const int rate = handle->sample_rate;
  int samples = rate * 7 / 1000;
  if (rate == 32000) samples += 4;
  if (rate == 48000) samples += 46;
  if (handle->level > 0) samples += rate * 6 / 1000;
  return samples;
}

int kavro_aec_set_enhancement(kavro_aec_handle* handle, unsigned level) {
  if (handle == nullptr) return -1;
  if (level > 2) return -2;
  if (!apply_level(*handle->apm, level)) return -2;
  handle->level = static_cast<int>(level);
  return 0;
}

void kavro_aec_reset(kavro_aec_handle* handle) {
  if (handle == nullptr) return;
  std::unique_ptr<AudioProcessing> fresh;
  try {
    fresh = create_apm(handle->config, static_cast<unsigned>(handle->level));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (fresh) handle->apm = std::move(fresh);  // the old instance is released here
}

}  // extern "C"
