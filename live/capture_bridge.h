// live/capture_bridge.h
// A live session's side of the capture program, over the capture client
// (live/capture_client.h): what its standard error, its event lines and its
// audio frames do to the session and the page, and the audio path to the
// connection tasks.
//
//   KAVRO_ASSIGN_OR_RETURN(auto socket, FrameSocket::open());   // before the spawn
//   ... spawn_capture_program with --socket socket->path() ...
//   start_session_readers(threads, app, clock, session, socket, pid, stdout_fd, stderr_fd);
//
// Threading: the readers are threads of the given group (the live manager's)
// holding a reference to the session; they end when the child's pipes and
// connection close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "live/capture_client.h"
#include "live/live_session.h"

namespace kavro::live {

inline constexpr float kVoiceThreshold = 0.02f;
inline constexpr char kCaptureExitedMessage[] = "音频采集进程意外退出，录音已保留在恢复目录。";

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

// Starts the capture client's three readers of the child `child` for the
// session in `threads`.
void start_session_readers(ThreadGroup& threads, framework::App& app, const Clock& clock,
                           std::shared_ptr<LiveSession> session,
                           std::shared_ptr<FrameSocket> socket, pid_t child, UniqueFd stdout_fd,
                           UniqueFd stderr_fd);

}  // namespace kavro::live
