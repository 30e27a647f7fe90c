// sonotap/audio_input.h
// Where audio enters sonotap. An AudioInput delivers the buffers of the asked
// sources as 48 kHz 32-bit float, interleaved (microphone mono, system audio
// stereo), each stamped with the host time of its first sample (monotonic
// seconds, host_now_seconds()). Stamps follow a running sample count, so
// consecutive buffers of a source join without jitter. Realisations:
// PulseAudioInput (pulse_audio_input.h), FileAudioInput (file_audio_input.h),
// SyntheticAudioInput (synthetic_audio_input.h), and FaultInjectingAudioInput
// (fault_injecting_audio_input.h) around any of them for tests.
//
//   input.start({.microphone = true, .system_audio = true}, {.on_audio = ..., ...});
//   ...  input.stop();   // no callback runs once stop() returns
// Threading: start() and stop() are called by one thread at a time (capture
// control's task queue); callbacks run on the input's own threads.
// default_microphone() and find_microphone() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/status.h"

namespace kavro::sonotap {

inline constexpr int kTargetSampleRate = 48000;
// How often an input hands on audio: the PulseAudio streams' fragment and the
// paced inputs' tick. Each wake-up costs a little CPU (about 0.1 ms on a
// virtual machine); 20 ms is the unit the recognition frames are cut in, so a
// frame waits at most one period longer than with 10 ms.
inline constexpr std::chrono::milliseconds kInputPeriod{20};

enum class AudioSource : uint8_t { kMicrophone = 0, kSystem = 1 };

// The channel count of a source's buffers: 1 for the microphone, 2 for system audio.
inline int channels_of(AudioSource source) { return source == AudioSource::kMicrophone ? 1 : 2; }

struct MicrophoneDevice {
  std::string id;    // unique id (on PulseAudio the source's name)
  std::string name;  // the name shown to people (the source's description)
  friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;
};

struct InputRequest {
  bool microphone = false;
  bool system_audio = false;
};

struct AudioInputCallbacks {
  // One buffer of `source`; `first_sample_seconds` is its first sample's host time.
  std::function<void(AudioSource source, double first_sample_seconds,
                     std::span<const float> samples)>
      on_audio;
  // May be left empty. When set, every input calls it on its own thread after
  // each group of buffers that came together (one wake-up of a paced input,
  // the two PulseAudio streams' fragments of one period), right after them:
  // a receiver may hold those buffers until then and hand them on together.
  std::function<void()> on_delivered;
  // The run ended by itself (the stream failed); at most once per run.
  std::function<void(const std::string& description)> on_unexpected_stop;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Starts a run of the asked sources with fresh streams. Blocks until they
  // run or fail; on failure nothing runs.
  virtual Status start(const InputRequest& request, AudioInputCallbacks callbacks) = 0;
  // Ends the run. Idempotent; when it returns, no callback runs any more.
  virtual void stop() = 0;
  // The default microphone now; nothing when there is none.
  virtual std::optional<MicrophoneDevice> default_microphone() = 0;
  // The microphone with this id, when it exists now.
  virtual std::optional<MicrophoneDevice> find_microphone(const std::string& id) = 0;
};

// The host clock: monotonic seconds.
double host_now_seconds();
// The host clock now, rounded down to the 48 kHz sample grid. Runs are pinned
// to such times, so the positions of grid-stamped buffers never round unevenly.
double host_now_on_sample_grid();

}  // namespace kavro::sonotap
