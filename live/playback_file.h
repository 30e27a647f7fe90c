// live/playback_file.h
// A saved session's playback file and the header repair of its capture
// tracks. The playback file is one WAV with a fresh canonical header: a copy
// of `master.wav` when that track holds audio, else the microphone and
// system tracks mixed sample by sample (16-bit, same format), or the one
// usable track. Everything streams (8 KiB buffers, ~64 KiB mix chunks); no
// track is ever read whole. Blocking file I/O on the caller's thread (the
// blocking pool); no shared state, no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "audio/wav_inspect.h"
#include "base/status.h"

namespace kavro::live {

inline constexpr char kNoCapturedAudioMessage[] = "no captured audio was written";
inline constexpr char kTooLargeForWavMessage[] = "recording is too large for WAV";

// A track that holds at least one whole frame of audio of 8 bits or more:
// its inspection, or nothing (unreadable files count as unusable, silently).
std::optional<audio_contract::wav::WavInfo> playback_source(const std::filesystem::path& path);

// Frame size in bytes: (bits / 8) × channels (0 channels count as 1).
uint64_t frame_bytes(const audio_contract::wav::WavInfo& info);
// Whole frames of the data.
uint64_t frame_count(const audio_contract::wav::WavInfo& info);
// Frames × 1000 (saturating) / rate (0 counts as 1).
uint64_t duration_ms(const audio_contract::wav::WavInfo& info);

// Writes `destination` (created or truncated, 0666 less the umask) from the
// given tracks: the master when usable; else the usable ones of mic and
// system, mixed, copied or chosen by length. Fails with
// kNoCapturedAudioMessage (nothing created), kTooLargeForWavMessage or the
// I/O error's text; a failure after creating the file leaves it partial.
Status build_playback_wav(const std::optional<std::filesystem::path>& master,
                          const std::optional<std::filesystem::path>& mic,
                          const std::optional<std::filesystem::path>& system,
                          const std::filesystem::path& destination);

// Makes the header of the capture track `name` in `folder` trustworthy after
// a crash: an all-zero header is rebuilt from the track's name, stale sizes
// are taken from the file length; a header that is right is not written.
// Logs what it repaired under `log_target`; never fails (a missing file is
// skipped).
void repair_capture_track(const std::filesystem::path& folder, std::string_view name,
                          std::string_view log_target);

// The same for each capture track of a session folder, logged under the
// live sessions' target.
void repair_capture_headers(const std::filesystem::path& folder);

}  // namespace kavro::live
