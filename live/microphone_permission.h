// live/microphone_permission.h
// The microphone permission request that the live-session start, the
// permission command and the voice-note start make before they ask the
// capture program again. Linux has no per-application consent prompt: the
// microphone is the audio server's default source, so access counts as
// granted while the audio server can be reached. When it cannot be reached
// the answer is "not determined" (0), not "denied" (2): nobody refused
// anything, there is only no answer to be had until the server is back.
// "restricted" (1) is never answered.
//
// request_access() blocks while it asks the audio server (bounded by the
// probe's own limit); any thread. Nothing is remembered between calls.
#pragma once

namespace kavro::live::mic_permission {

// The authorisation values the callers know.
inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 1;
inline constexpr int kDenied = 2;
inline constexpr int kAuthorized = 3;

// Whether the audio server answers: the PulseAudio realisation is in
// live/microphone_permission_pulse.h, the test double in
// live/microphone_permission_fake.h. Implementations are safe from any thread.
class AudioServerProbe {
 public:
  virtual ~AudioServerProbe() = default;
  // Blocks until the server answered or the probe gave up.
  virtual bool reachable() = 0;
};

// kAuthorized while the server answers, kNotDetermined otherwise. Never fails.
int request_access(AudioServerProbe& probe);

}  // namespace kavro::live::mic_permission
