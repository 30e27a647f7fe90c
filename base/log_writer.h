// base/log_writer.h
// The byte-output interface that the logger's outputs implement. A writer is
// used by one thread at a time (the logger holds a per-output lock around each
// call); implementations keep no state that another thread reads. Writers never
// fail: errors of the underlying file or stream are swallowed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/child_writes.h"

namespace kavro::logging {

class LogWriter {
 public:
  virtual ~LogWriter() = default;

  // Takes the whole buffer and answers its full length, whatever happens.
  virtual std::size_t write(std::string_view bytes) = 0;
  virtual void flush() = 0;

  // Writes only the first non-empty buffer and answers its length; with all
  // buffers empty it makes one empty write and answers 0.
  std::size_t write_vectored(std::span<const std::string_view> buffers) {
    for (std::string_view b : buffers) {
      if (!b.empty()) return write(b);
    }
    return write(std::string_view());
  }
  // Nothing for an empty buffer; otherwise one write (which never writes short).
  void write_all(std::string_view bytes) {
    if (!bytes.empty()) write(bytes);
  }
  bool is_write_vectored() const { return false; }

  // Where another process would put what this output writes now (the
  // descriptor it writes to, or today's file), read from what is fixed at the
  // writer's creation: any thread may ask, without the logger's lock. None
  // when there is no such place.
  virtual std::optional<OutputPlace> place_for_another_process() const { return std::nullopt; }
};

// Writes all of `bytes` to `fd`, retrying short writes and EINTR, and stops
// silently at the first error. The common case is exactly one write(2) call.
void write_fd_ignoring_errors(int fd, std::string_view bytes);

}  // namespace kavro::logging
