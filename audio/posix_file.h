// audio/posix_file.h
// Small POSIX file helpers for the WAV and manifest code: opening into an
// owning descriptor (base/unique_fd.h), bounded reads and positioned writes
// that retry EINTR and short counts (whole-file reads: base/file_io.h). Every descriptor is opened
// O_CLOEXEC. No shared state; a UniqueFd is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro::audio_contract {

// Opens `path` with `flags` | O_CLOEXEC (never O_CREAT).
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags);

// The length of the entry at `path` (stat(2), following symbolic links).
Result<std::uint64_t> file_length(const std::filesystem::path& path);

// Reads from the current offset until end of file or `limit` bytes into `out`
// (replacing its content). Returns the byte count read.
Result<std::size_t> read_up_to(int fd, std::size_t limit, std::string& out);

// Writes all of `size` bytes at `offset` with pwrite(2).
Status write_all_at(int fd, const void* data, std::size_t size, off_t offset);

}  // namespace kavro::audio_contract
