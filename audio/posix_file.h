// audio/posix_file.h
// Small POSIX file helpers for the WAV and manifest code: an owning descriptor,
// whole-buffer reads and positioned writes that retry EINTR and short counts.
// Every descriptor is opened O_CLOEXEC. No shared state; a UniqueFd is owned by
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/status.h"

namespace kavro::audio_contract {

// Owns one open file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  // Closes now and reports a failure of close(2), which can carry a delayed
  // write error.
  Status close();

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` | O_CLOEXEC (never O_CREAT).
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags);

// The length of the entry at `path` (stat(2), following symbolic links).
Result<std::uint64_t> file_length(const std::filesystem::path& path);

// Reads from the current offset until end of file or `limit` bytes into `out`
// (replacing its content). Returns the byte count read.
Result<std::size_t> read_up_to(int fd, std::size_t limit, std::string& out);

// Reads from the current offset until end of file into `out` (replacing it).
Status read_all(int fd, std::string& out);

// Writes all of `size` bytes at `offset` with pwrite(2).
Status write_all_at(int fd, const void* data, std::size_t size, off_t offset);

}  // namespace kavro::audio_contract
