// live/capture_bridge.h
// The desktop's side of the capture program: its private frame socket, the
// three reader threads (standard error, the event lines on standard output,
// the audio frames on the socket), the audio path to the connection tasks,
// and the rules that read one event line and one frame header.
//
//   KAVRO_ASSIGN_OR_RETURN(auto socket, FrameSocket::open());   // before the spawn
//   ... spawn with --socket socket->path() ...
//   start_capture_readers(threads, app, clock, session, socket, stdout_fd, stderr_fd);
//
// Threading: each reader is a thread of the given group (the live manager's)
// that owns its pipe or the socket and a reference to the session; they end
// when the child's pipes and connection close. The socket's listener is shared by the audio
// reader and the control reader (whose end closes it, so an accept never
// waits for a child that is gone).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "live/live_session.h"

namespace kavro::live {

inline constexpr size_t kFrameHeaderBytes = 19;
inline constexpr size_t kFramePayloadBytes = 640;
inline constexpr float kVoiceThreshold = 0.02f;
inline constexpr char kCaptureExitedMessage[] = "音频采集进程意外退出，录音已保留在恢复目录。";

struct FrameHeader {
  AudioSource source = AudioSource::kMic;
  uint64_t sequence = 0;
  uint64_t start_ms = 0;
};

// Checks the source byte, then the length: "invalid audio source",
// "invalid PCM frame length: <n>".
Result<FrameHeader> parse_frame_header(const std::array<uint8_t, kFrameHeaderBytes>& bytes);

// The Unix stream socket the capture program connects to, in a private
// folder (mode 0700): $XDG_RUNTIME_DIR/kavro-XXXXXX, else one made by mkdtemp
// in the temporary folder; the socket is "l-<32 hex digits>.sock" there.
// The path stays within the 103 bytes a socket address holds.
class FrameSocket {
 public:
  static Result<std::shared_ptr<FrameSocket>> open();
  // The same with the socket named "<prefix>-<32 hex digits>.sock".
  static Result<std::shared_ptr<FrameSocket>> open(std::string_view prefix);
  ~FrameSocket();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Waits for the peer whose SO_PEERCRED pid is `peer_pid`; other peers are
  // turned away. Fails when the listener was closed or accept failed.
  Result<UniqueFd> accept_from(pid_t peer_pid);
  // Wakes a waiting accept and refuses later ones; removes the socket file
  // and its folder. Idempotent; any thread.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  FrameSocket(std::filesystem::path folder, std::filesystem::path path, UniqueFd fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(std::move(fd)) {}

  const std::filesystem::path folder_;
  const std::filesystem::path path_;
  UniqueFd fd_;  // closed only by the destructor; close() shuts it down
  std::atomic<bool> closed_{false};
};

// Raises the session's audio clock to start + 20 ms and hands the frame to
// the source's connection task; without one the frame is dropped.
void enqueue_audio(LiveSession& session, AudioSource source, uint64_t start_ms,
                   std::vector<uint8_t> pcm);

// Reads the capture program's event lines for one session.
class ControlLineHandler {
 public:
  ControlLineHandler(framework::App& app, const Clock& clock, std::shared_ptr<LiveSession> session)
      : app_(app), clock_(clock), session_(std::move(session)) {}

  // One line (without its line feed); lines that are not JSON objects with a
  // text `event` are skipped.
  void handle(std::string_view line);
  // The standard output ended: a session that is not stopping or idle fails.
  void finish();

 private:
  void handle_levels(const Json& line);
  void handle_error(const Json& line);

  framework::App& app_;
  const Clock& clock_;
  std::shared_ptr<LiveSession> session_;
  // The same error text reaches the page at most once a second.
  std::string last_error_;
  std::chrono::steady_clock::time_point last_error_at_{};
};

// Starts the three readers in `threads`; each owns what it is given.
void start_capture_readers(ThreadGroup& threads, framework::App& app, const Clock& clock,
                           std::shared_ptr<LiveSession> session,
                           std::shared_ptr<FrameSocket> socket, UniqueFd stdout_fd,
                           UniqueFd stderr_fd);

}  // namespace kavro::live
