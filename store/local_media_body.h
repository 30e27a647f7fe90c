// store/local_media_body.h
// The body of a `local-media` answer: one byte range of an open file, handed
// out in bounded pieces, so that no answer ever holds a whole file in memory
// (at most one chunk of kChunkBytes is kept). Owns the file descriptor.
// Move-only; one reader at a time (not synchronised), any thread.
//
//   while (body.remaining() > 0) { KAVRO_ASSIGN_OR_RETURN(size_t n,
//   body.read(buf, size)); ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro::local_media {

class MediaBody {
 public:
  // Size of the first piece read ahead, and a good buffer size for readers.
  static constexpr size_t kChunkBytes = 128 * 1024;

  MediaBody() = default;  // no bytes at all

  // The range [offset, offset + length) of `fd`. Its first chunk is read at
  // once, so that a file that cannot be read, or is shorter than the range,
  // fails here with the system's text or "file ended before the range".
  static Result<MediaBody> open_range(UniqueFd fd, std::uint64_t offset, std::uint64_t length);
  // A short body held in memory (an error response's text).
  static MediaBody text(std::string bytes);

  MediaBody(MediaBody&&) noexcept = default;
  MediaBody& operator=(MediaBody&&) noexcept = default;

  std::uint64_t length() const { return length_; }        // bytes of the whole body
  std::uint64_t remaining() const { return remaining_; }  // bytes not yet handed out

  // Copies the next bytes (at most `capacity`) into `out` and returns their
  // count; 0 once everything was handed out. Fails with the system's text, or
  // with "file ended before the range" when the file became shorter while it
  // was served; the body is then finished (remaining() is 0).
  Result<size_t> read(char* out, size_t capacity);

 private:
  UniqueFd fd_;
  std::uint64_t length_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t next_offset_ = 0;  // file offset of the first byte after head_
  std::string head_;               // the chunk read ahead
  size_t head_pos_ = 0;
};

}  // namespace kavro::local_media
