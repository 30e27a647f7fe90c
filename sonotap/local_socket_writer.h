// sonotap/local_socket_writer.h
// The client end of the frame socket: a Unix-domain stream socket that the
// desktop program listens on. Connecting tries up to 50 times, 100 ms apart,
// on one socket; a path longer than 103 bytes fails at once. Each frame goes
// out whole (659 bytes, see pcm_frame_assembler.h) under the writer's lock, so
// frames of the two sources never interleave byte-wise; several encoded frames
// may go out in one write (the bytes on the stream are the same). Writes never raise
// SIGPIPE; a peer that went away makes every later send fail with EPIPE.
//
//   auto socket = LocalSocketWriter::connect(path);   // "audio IPC connect failed: " on error
//   socket->send(0, sequence, elapsed_ms, samples);   // "audio IPC write failed: " on error
// Thread-safe: send() and close() take the writer's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/status.h"

namespace kavro::sonotap {

class LocalSocketWriter {
 public:
  static constexpr size_t kMaxPathBytes = 103;
  static constexpr int kConnectAttempts = 50;
  static constexpr std::chrono::milliseconds kRetryDelay{100};

  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Connects to the socket at `path`. Failures carry the system's text of the
  // error number: ENOTSOCK when no socket can be made, ENAMETOOLONG for a long
  // path, else the last connect error. `sleep` waits between attempts.
  static Result<std::unique_ptr<LocalSocketWriter>> connect(const std::string& path,
                                                            const Sleep& sleep = {});
  ~LocalSocketWriter();
  LocalSocketWriter(const LocalSocketWriter&) = delete;
  LocalSocketWriter& operator=(const LocalSocketWriter&) = delete;

  // Writes one frame of `pcm` (at most 32767 samples). Any short or failed
  // write fails with "Broken pipe (os error 32)".
  Status send(uint8_t source, uint64_t sequence, uint64_t elapsed_ms, std::span<const int16_t> pcm);
  // Writes already encoded frames, one after another, in as few writes as the
  // socket takes. `written` is set to the bytes that went out (all of them on
  // success); a short or failed write fails as send() does.
  Status send_encoded(std::span<const uint8_t> frames, size_t& written);
  // Shuts the socket down both ways and closes it; later sends fail. Idempotent.
  void close();

 private:
  explicit LocalSocketWriter(int fd) : fd_(fd) {}
  std::mutex mu_;  // guards fd_ and every write to it
  int fd_;         // guarded by mu_; -1 once closed
};

}  // namespace kavro::sonotap
