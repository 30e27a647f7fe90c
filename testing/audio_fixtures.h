// testing/audio_fixtures.h
// Speech fixtures for audio tests, made at test time: espeak-ng speaks a text,
// sox resamples it to mono 32-bit float at the asked rate and normalises its
// peak. Each fixture is made once per test process and kept in a process-wide
// temporary folder. Plus small signal helpers (delay, mix, level in dB).
// Thread-safe.
//
//   KAVRO_REQUIRE_SPEECH_TOOLS();  // skips, or fails under CI=true, without the tools
//   auto far = kavro::testing::speech({.text = "Good morning everyone"});
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"
#include "testing/require_tools.h"

namespace kavro::testing {

struct SpeechRequest {
  std::string text;
  std::string voice = "en-us";  // an espeak-ng voice, e.g. "en-us", "en+f3"
  int words_per_minute = 165;
  int sample_rate = 48000;
  double peak_dbfs = -3.0;  // the loudest sample after normalising
};

// The spoken text as mono float samples in -1 ... 1 at request.sample_rate. Fails
// with the tool's exit status and the tail of its error output.
Result<std::vector<float>> speech(const SpeechRequest& request);

// y[i] = gain × x[i - delay], as long as x plus the delay.
std::vector<float> delayed(std::span<const float> x, size_t delay_samples, float gain);
// dst[offset + i] += gain × src[i], growing dst as needed.
void mix_into(std::vector<float>& dst, std::span<const float> src, size_t offset,
              float gain = 1.0f);
// Mean power in dB relative to full scale (-200 for silence).
double power_db(std::span<const float> x);

}  // namespace kavro::testing

// In a test body: the programs speech() runs (testing/require_tools.h).
#define KAVRO_REQUIRE_SPEECH_TOOLS() KAVRO_REQUIRE_PROGRAMS("espeak-ng", "sox")
