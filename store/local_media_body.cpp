// store/local_media_body.cpp
#include "store/local_media_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace kavro::local_media {
namespace {

// Reads exactly `size` bytes at `offset`, or fails.
Status pread_exact(int fd, char* out, size_t size, std::uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done)); });
    if (n < 0) return Error(os_error_text(errno));
    if (n == 0) return Error("file ended before the range");
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace

Result<MediaBody> MediaBody::open_range(UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  MediaBody body;
  const size_t head = static_cast<size_t>(std::min<std::uint64_t>(length, kChunkBytes));
  body.head_.resize(head);
  KAVRO_RETURN_IF_ERROR(pread_exact(fd.get(), body.head_.data(), head, offset));
  body.fd_ = std::move(fd);
  body.length_ = length;
  body.remaining_ = length;
  body.next_offset_ = offset + head;
  return body;
}

MediaBody MediaBody::text(std::string bytes) {
  MediaBody body;
  body.length_ = bytes.size();
  body.remaining_ = bytes.size();
  body.head_ = std::move(bytes);
  return body;
}

Result<size_t> MediaBody::read(char* out, size_t capacity) {
  if (remaining_ == 0 || capacity == 0) return size_t{0};
  if (head_pos_ < head_.size()) {
    const size_t n = std::min(capacity, head_.size() - head_pos_);
    std::memcpy(out, head_.data() + head_pos_, n);
    head_pos_ += n;
    remaining_ -= n;
    if (head_pos_ == head_.size()) {
      std::string().swap(head_);
      head_pos_ = 0;
    }
    return n;
  }
  const size_t n = static_cast<size_t>(std::min<std::uint64_t>(capacity, remaining_));
  Status read = pread_exact(fd_.get(), out, n, next_offset_);
  if (!read.ok()) {
    remaining_ = 0;
    fd_.reset();
    return read;
  }
  next_offset_ += n;
  remaining_ -= n;
  if (remaining_ == 0) fd_.reset();
  return n;
}

}  // namespace kavro::local_media
