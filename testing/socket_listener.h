// testing/socket_listener.h
// The desktop's end of the frame socket, for tests: listens on a Unix socket
// at a given path, accepts one connection at a time and collects every byte
// sent, cut into 659-byte frames (source u8 | sequence u64 | elapsedMs u64 |
// length u16 | 320 × i16, little-endian). It can close the connection to play
// a reader that went away.
//
//   auto listener = SocketListener::start(dir / "frames.sock");
//   listener->wait_until([&](const auto& f) { return f.size() >= 100; }, 10s);
// Thread-safe: one background thread reads; the accessors take its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro::testing {

struct ReceivedFrame {
  uint8_t source = 0;
  uint64_t sequence = 0;
  uint64_t elapsed_ms = 0;
  uint16_t payload_bytes = 0;
  std::vector<int16_t> samples;
};

class SocketListener {
 public:
  using Frames = std::vector<ReceivedFrame>;

  static Result<std::unique_ptr<SocketListener>> start(const std::filesystem::path& path);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The complete frames so far.
  Frames frames() const;
  // Bytes received that do not yet make a whole frame.
  size_t partial_bytes() const;
  // True once a connected peer closed its end.
  bool peer_closed() const;
  // Waits until `done(frames)` or the time-out; returns whether it held.
  bool wait_until(const std::function<bool(const Frames&)>& done,
                  std::chrono::milliseconds timeout) const;
  bool wait_for_peer_close(std::chrono::milliseconds timeout) const;
  // Closes the accepted connection; later bytes are not read.
  void close_connection();

 private:
  SocketListener(std::filesystem::path path, UniqueFd listen_fd, UniqueFd wake_fd);
  void run();

  const std::filesystem::path path_;
  const UniqueFd listen_fd_;
  const UniqueFd wake_fd_;
  mutable std::mutex mu_;  // guards the members below
  mutable std::condition_variable changed_;
  Frames frames_;
  std::vector<uint8_t> pending_;
  bool peer_closed_ = false;
  bool stopping_ = false;
  bool drop_connection_ = false;
  std::thread thread_;
};

}  // namespace kavro::testing
