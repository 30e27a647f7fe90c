// live/capture_client.h
// The one client of the capture program (sonotap), for live sessions and
// voice clips: its spawn with both outputs piped, its private frame socket,
// and its three readers (standard error, the event lines on standard output,
// the audio frames on the socket) under one set of rules:
//   - a line ends at a line feed (a carriage return before it dropped); text
//     after the last line feed is dropped;
//   - a line longer than 1 MiB is cut there, the rest read as further lines
//     (kCaptureLineLimit says why);
//   - a line that is not UTF-8 is skipped with a warning and reading goes on,
//     so one bad line never ends a capture whose program still runs;
//   - a frame is a 19-byte header (source u8 | sequence u64 | start ms u64 |
//     length u16, little-endian) and 640 bytes of PCM; a stream that ends
//     inside a header ends as one that ends between frames, one that ends
//     inside a payload ends reading with "read audio IPC payload: failed to
//     fill whole buffer"; either cut is logged as a warning first.
// Threading: the readers are threads of the caller's group, each calling
// only its own callbacks; they end with the child's pipes and connection.
// The event reader closes the socket when standard output ends, so an accept
// never waits for a child that is gone.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/child_process.h"
#include "base/status.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "live/live_types.h"

namespace kavro::live {

inline constexpr size_t kFrameHeaderBytes = 19;
inline constexpr size_t kFramePayloadBytes = 640;
// Whole lines without a bound let a program that writes without line feeds
// (a hung or broken one) grow the reader's memory without end: a line is
// cut here instead; the program's own lines are far shorter.
inline constexpr size_t kCaptureLineLimit = 1 << 20;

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
// in the temporary folder; the socket is "<prefix>-<32 hex digits>.sock"
// there. The path stays within the 103 bytes a socket address holds.
class FrameSocket {
 public:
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

// The capture program running with both outputs piped to the desktop.
struct CaptureChild {
  ChildProcess child;
  UniqueFd out;  // its event lines
  UniqueFd err;  // its standard error
};

// The capture program "sonotap" in the resource folder (the program's
// private folder, or $KAVRO_RESOURCE_DIR). Fails with kFailedPrecondition
// "The capture program sonotap was not found in <folder>" (the failure is
// logged too).
Result<std::filesystem::path> capture_program_path(const AppPaths& paths);

// Finds the capture program and runs it with `args`; its environment passes
// through unchanged. Fails with the lookup's message, "spawn sonotap: <why>",
// or when a pipe is missing.
Result<CaptureChild> spawn_capture_program(const AppPaths& paths, std::vector<std::string> args);

// Cuts a byte stream fed in any pieces into lines under the rules above; a
// skipped line is logged under `log_target`.
struct CaptureLineSplitter {
  using OnLine = std::function<void(std::string_view line)>;
  void feed(std::string_view bytes, const OnLine& on_line);

  const char* log_target;
  std::string pending;
};

// Reads `fd` until it ends or a read fails, handing each line to `on_line`.
void read_capture_lines(int fd, const char* log_target, const CaptureLineSplitter::OnLine& on_line);

// The end of a frame that starts at `start_ms`: 20 ms later, saturating.
uint64_t frame_end_ms(uint64_t start_ms);

// What the three readers hand on; each callback runs on its reader's thread.
struct CaptureReaders {
  // Takes a line of standard error, or answers false to have it logged at
  // debug level as "sonotap: <line>"; may be empty.
  std::function<bool(std::string_view line)> error_line;
  CaptureLineSplitter::OnLine event_line;  // a line of standard output
  // Standard output ended (the child closed it or died); the socket is
  // closed by then.
  std::function<void()> events_ended;
  std::function<void(const FrameHeader& header, std::vector<uint8_t> pcm)> frame;
  // The frame reader stopped early ("accept audio IPC: ...", "read audio
  // IPC header: ...", a header fault, "read audio IPC payload: ..." for a
  // failed read or a stream that ended inside a payload).
  std::function<void(const std::string& why)> frames_failed;
};

// Starts the standard-error, frame and event readers in `threads`; each
// owns what it is given.
void start_capture_readers(ThreadGroup& threads, const char* log_target,
                           std::shared_ptr<FrameSocket> socket, pid_t child, UniqueFd out,
                           UniqueFd err, CaptureReaders readers);

}  // namespace kavro::live
