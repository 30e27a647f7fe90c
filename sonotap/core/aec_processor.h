// sonotap/core/aec_processor.h
// AecProcessor owns one 48 kHz echo-canceller handle (kavro_aec.h) for the
// dual-channel processor and defines the enhancement levels. Frames are 480
// mono floats; the reference frame goes in before the near frame.
// Used by one thread at a time (the processor's queue); is_available() and
// engine_id() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sonotap/core/echo_canceller.h"
#include "sonotap/core/kavro_aec.h"

namespace kavro::sonotap {

class AecProcessor final : public EchoCanceller {
 public:
  static constexpr int kProcessingRate = 48000;
  static constexpr int kFrameSamples = 480;

  using Enhancement = sonotap::Enhancement;
  // The level of a raw value; nothing for anything but 0, 1 and 2.
  static std::optional<Enhancement> enhancement_from_raw(int32_t raw);

  // A processor with a fresh 48 kHz handle at level 0; null when the engine
  // cannot be created.
  static std::unique_ptr<AecProcessor> create();
  ~AecProcessor() override;
  AecProcessor(const AecProcessor&) = delete;
  AecProcessor& operator=(const AecProcessor&) = delete;

  // True when a 48 kHz handle can be created.
  static bool is_available();
  // The engine's id for the track manifest: "webrtc-aec-0.3".
  static const std::string& engine_id();

  // True only for a 480-sample frame that the engine took.
  bool process_reference(std::span<const float> samples) override;
  // Processes a 480-sample frame in place; false without a call for any other size.
  bool process_near(std::span<float> samples, int32_t delay_hint_ms) override;
  bool set_enhancement(Enhancement level) override;
  // 382 samples (8 ms) at level 0, 670 (14 ms) with noise suppression.
  int latency_samples() const override;
  // Rebuilds the engine with the same level; a failed rebuild keeps the old one.
  void reset() override;

 private:
  explicit AecProcessor(kavro_aec_handle* handle) : handle_(handle) {}
  kavro_aec_handle* handle_;  // owned; never null
};

}  // namespace kavro::sonotap
