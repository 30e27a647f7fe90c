// sonotap/reprocess.h
// Re-processing a kept dual-channel recording (--process <folder>): reads
// "mic_raw.wav" (mono) and "system_raw.wav" (stereo) a second at a time, runs
// them through a new dual-channel processor in 20 ms chunks, and rewrites "mic_processed.wav",
// "system.wav", "master.wav" and "tracks.json". The raw tracks are only read.
// Reports `processed` (exit 0) or one `error` (exit 5), also when a rewritten
// track or the manifest cannot be written, or a raw track cannot be read to
// its end. The memory it needs does not grow with the recording's length.
// Runs on the calling thread; the processor works on its own queue.
#pragma once

#include <filesystem>

#include "sonotap/event_writer.h"

namespace kavro::sonotap {

inline constexpr int kReprocessChunkFrames = 960;

// Returns the exit code.
int run_reprocess(const std::filesystem::path& folder, bool aec, int enhancement_level,
                  EventWriter& events);

}  // namespace kavro::sonotap
