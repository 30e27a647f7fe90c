// sonotap/core/aec_processor.cpp
#include "sonotap/core/aec_processor.h"

#include <string>

namespace kavro::sonotap {

std::optional<AecProcessor::Enhancement> AecProcessor::enhancement_from_raw(int32_t raw) {
  switch (raw) {
    case 0:
      return Enhancement::kOff;
    case 1:
      return Enhancement::kMild;
    case 2:
      return Enhancement::kAggressive;
    default:
      return std::nullopt;
  }
}

std::unique_ptr<AecProcessor> AecProcessor::create() {
  kavro_aec_handle* handle = kavro_aec_create(kProcessingRate);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<AecProcessor>(new AecProcessor(handle));
}

AecProcessor::~AecProcessor() { kavro_aec_destroy(handle_); }

bool AecProcessor::is_available() {
  kavro_aec_handle* handle = kavro_aec_create(kProcessingRate);
  kavro_aec_destroy(handle);
  return handle != nullptr;
}

const std::string& AecProcessor::engine_id() {
  static const std::string kId = kavro_aec_engine_id();
  return kId;
}

bool AecProcessor::process_reference(std::span<const float> samples) {
  if (samples.size() != kFrameSamples) return false;
  return kavro_aec_process_reverse(handle_, samples.data(), kFrameSamples) == 0;
}

bool AecProcessor::process_near(std::span<float> samples, int32_t delay_hint_ms) {
  if (samples.size() != kFrameSamples) return false;
  return kavro_aec_process_near(handle_, samples.data(), kFrameSamples, delay_hint_ms) == 0;
}

bool AecProcessor::set_enhancement(Enhancement level) {
  return kavro_aec_set_enhancement(handle_, static_cast<unsigned>(level)) == 0;
}

int AecProcessor::latency_samples() const { return kavro_aec_latency(handle_); }

void AecProcessor::reset() { kavro_aec_reset(handle_); }

}  // namespace kavro::sonotap
