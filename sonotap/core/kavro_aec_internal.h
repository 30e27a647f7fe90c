// sonotap/core/kavro_aec_internal.h
// The record behind the echo canceller's opaque handle. Only kavro_aec.cpp and
// its tests see it; callers use kavro_aec.h. Same threading rule as there.
#pragma once

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <vector>

#include "sonotap/core/kavro_aec.h"

struct kavro_aec_handle {
  std::unique_ptr<webrtc::AudioProcessing> apm;  // the running instance
  webrtc::StreamConfig config;  // rate, 1 channel, no keyboard: input and output of every call
  int sample_rate = 0;
  int frame_samples = 0;         // sample_rate / 100
  int level = 0;                 // enhancement level last applied
  std::vector<float> reference;  // frame buffers, zeroed at creation
  std::vector<float> near;
};
