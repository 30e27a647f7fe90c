// sonotap/core/wav_writer.h
// Appends 16-bit PCM to a RIFF/WAVE track and writes the 44-byte header on
// close(). A new file starts with 44 zero bytes, so a track whose writer never
// closed has an all-zero header and intact samples. Positioned writes place a
// block at the frame its time stamp names and fill any gap before it with
// silence; a block that starts behind the end is appended unchanged.
//
// Every block goes to the file in the call that hands it over (after the
// silence of a gap, if any), nothing is held in memory: a process that is
// killed leaves every block it was given, and only the header is missing.
//
// Failures: sample_frames() counts the frames written; a write that
// fails counts out the frames that did not reach the file. The first failure
// of a writer is returned once, by the call that met it; later calls return ok
// (their frames are still not counted). close() is idempotent.
// Thread-safe: every operation takes the writer's own lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/status.h"

namespace kavro::sonotap {

class WavWriter {
 public:
  static constexpr size_t kHeaderBytes = 44;

  // Creates (or replaces) the file with 44 zero bytes and opens it. A channel
  // count of 0 is taken as 1. Fails with the system's error text.
  static Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path,
                                                   uint32_t sample_rate, uint16_t channels);

  // Releasing an open writer closes the file without writing the header.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Writes `samples` (interleaved) at frame ⌊first_frame_elapsed_ms × rate / 1000⌋,
  // first filling a gap before that frame with silence.
  Status write(std::span<const int16_t> samples, uint64_t first_frame_elapsed_ms);

  // Appends `samples` with no gap check.
  Status write_contiguous(std::span<const int16_t> samples);

  // Writes the header for the frames counted so far, syncs and closes the file.
  Status close();

  uint64_t sample_frames() const;
  bool closed() const;
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }
  const std::filesystem::path& path() const { return path_; }

  // The 44-byte header for a track of `sample_frames` frames.
  static std::array<uint8_t, kHeaderBytes> header(uint64_t sample_frames, uint32_t sample_rate,
                                                  uint16_t channels);

 private:
  WavWriter(std::filesystem::path path, int fd, uint32_t sample_rate, uint16_t channels);

  // Writes `count` samples at the end of the data; on a failure counts out the
  // frames that did not reach the file.
  Status append_locked(const int16_t* values, size_t count);
  Status append_silence_locked(uint64_t frames);
  // Starts the write-back of each further MiB of data without waiting for it.
  void start_writeback_locked();
  // Returns `failure` if it is the writer's first failure, else ok.
  Status report_locked(Status failure);

  const std::filesystem::path path_;
  const uint32_t sample_rate_;
  const uint16_t channels_;
  mutable std::mutex mu_;       // guards every member below
  int fd_ = -1;                 // guarded by mu_
  uint64_t sample_frames_ = 0;  // guarded by mu_: frames written
  std::vector<uint8_t> bytes_;  // guarded by mu_: scratch for little-endian samples
  uint64_t data_bytes_ = 0;     // guarded by mu_: bytes of sample data in the file
  bool closed_ = false;         // guarded by mu_
  bool failed_ = false;         // guarded by mu_: a failure was already reported

  // guarded by mu_: the file offset from which no write-back was started yet
  uint64_t writeback_from_ = 0;
};

}  // namespace kavro::sonotap
