// live/capture_client.cpp
#include "live/capture_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/uuid.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSocketPath = 103;

// What a read of a whole payload says when the stream ends before it.
constexpr char kEndOfStreamText[] = "failed to fill whole buffer";

// The capture program's one line, at its start or a resume, when it cannot
// hold off the machine's sleep (no logind, or no desktop session service that
// holds off automatic suspend): it records anyway.
constexpr std::string_view kCannotKeepAwake = "sonotap: cannot keep the machine awake";

uint64_t read_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string socket_name(std::string_view prefix) {
  std::string hex = new_uuid_v4();
  std::erase(hex, '-');
  return std::string(prefix) + "-" + hex + ".sock";
}

// A private folder (mode 0700, made by mkdtemp) for the frame socket: under
// $XDG_RUNTIME_DIR when the socket path fits there, else in the temporary
// folder. Bound directly in the shared temporary folder, the socket could be
// reached by any other local user, who could connect to it and feed frames
// into the session, or put a socket of their own at that path and read the
// capture's frames: unsafe input. Only the owner reaches a 0700 folder.
Result<fs::path> make_private_folder(const std::string& name) {
  std::vector<std::string> bases;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    bases.emplace_back(runtime);
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  bases.push_back(ec ? "/tmp" : tmp.string());
  Status last = Error("no folder for the audio socket");
  for (const std::string& base : bases) {
    std::string templ = (fs::path(base) / "kavro-XXXXXX").string();
    if (templ.size() + 1 + name.size() > kMaxSocketPath) {
      last = Error("audio socket path too long under " + base);
      continue;
    }
    if (::mkdtemp(templ.data()) == nullptr) {
      last = os_error(errno);
      continue;
    }
    return fs::path(templ);
  }
  return last;
}

// Reads exactly `size` bytes: the count read (short only at end of stream),
// or the error.
Result<size_t> read_exact(int fd, uint8_t* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The stream ended after `got` bytes of a frame (none: between frames).
void note_cut_frame(const char* log_target, size_t got) {
  if (got == 0) return;
  logging::log_warn(log_target, "The capture program's audio stream ended inside a frame (" +
                                    std::to_string(got) + " of " +
                                    std::to_string(kFrameHeaderBytes + kFramePayloadBytes) +
                                    " bytes)");
}

// Takes the connection of the child `peer_pid` and reads its frames until it
// closes; then closes the socket. Answers why reading stopped early, or
// nothing at the end of the stream or when the socket was closed first.
template <typename OnFrame>
std::optional<std::string> read_capture_frames(FrameSocket& socket, pid_t peer_pid,
                                               const char* log_target, const OnFrame& on_frame) {
  std::optional<std::string> failure;
  Result<UniqueFd> conn = socket.accept_from(peer_pid);
  if (!conn.ok()) {
    if (!socket.closed()) failure = "accept audio IPC: " + conn.error();
  } else {
    std::array<uint8_t, kFrameHeaderBytes> header{};
    for (;;) {
      Result<size_t> got = read_exact(conn->get(), header.data(), header.size());
      if (!got.ok()) {
        failure = "read audio IPC header: " + got.error();
        break;
      }
      if (*got < header.size()) {  // the stream ended between or inside headers
        note_cut_frame(log_target, *got);
        break;
      }
      Result<FrameHeader> parsed = parse_frame_header(header);
      if (!parsed.ok()) {
        failure = parsed.error();
        break;
      }
      std::vector<uint8_t> pcm(kFramePayloadBytes, 0);
      Result<size_t> body = read_exact(conn->get(), pcm.data(), pcm.size());
      if (!body.ok()) {
        failure = "read audio IPC payload: " + body.error();
        break;
      }
      if (*body < pcm.size()) {  // the stream ended inside a payload
        note_cut_frame(log_target, kFrameHeaderBytes + *body);
        failure = std::string("read audio IPC payload: ") + kEndOfStreamText;
        break;
      }
      on_frame(*parsed, std::move(pcm));
    }
  }
  socket.close();
  return failure;
}

void deliver_line(const char* log_target, std::string_view line,
                  const CaptureLineSplitter::OnLine& on_line) {
  if (is_valid_utf8(line)) return on_line(line);
  logging::log_warn(log_target, "Skipped a line of the capture program that is not UTF-8 (" +
                                    std::to_string(line.size()) + " bytes)");
}

}  // namespace

Result<FrameHeader> parse_frame_header(const std::array<uint8_t, kFrameHeaderBytes>& bytes) {
  FrameHeader h;
  if (bytes[0] > 1) return InvalidArgument("invalid audio source");
  h.source = bytes[0] == 0 ? AudioSource::kMic : AudioSource::kSystem;
  h.sequence = read_le(&bytes[1], 8);
  h.start_ms = read_le(&bytes[9], 8);
  const uint64_t length = read_le(&bytes[17], 2);
  if (length != kFramePayloadBytes) {
    return InvalidArgument("invalid PCM frame length: " + std::to_string(length));
  }
  return h;
}

Result<std::shared_ptr<FrameSocket>> FrameSocket::open(std::string_view prefix) {
  const std::string name = socket_name(prefix);
  Result<fs::path> folder = make_private_folder(name);
  if (!folder.ok()) return folder.status().with_prefix("bind audio IPC: ");
  const fs::path path = *folder / name;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 4) != 0) {
    const int err = errno;
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return os_error(err).with_prefix("bind audio IPC: ");
  }
  return std::shared_ptr<FrameSocket>(new FrameSocket(*folder, path, std::move(fd)));
}

FrameSocket::~FrameSocket() { close(); }

Result<UniqueFd> FrameSocket::accept_from(pid_t peer_pid) {
  for (;;) {
    if (closed_) return FailedPrecondition("the audio socket is closed");
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return os_error(errno);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        cred.pid == peer_pid) {
      return conn;
    }
    logging::log_warn(kLogTarget,
                      "Refused an audio IPC peer that is not the capture program (pid " +
                          std::to_string(cred.pid) + ")");
  }
}

void FrameSocket::close() {
  if (closed_.exchange(true)) return;
  // Wakes an accept blocked in another thread (it fails with EINVAL).
  ::shutdown(fd_.get(), SHUT_RDWR);
  std::error_code ignored;
  fs::remove(path_, ignored);
  fs::remove(folder_, ignored);
}

Result<fs::path> capture_program_path(const AppPaths& paths) {
  // Only the resource folder: sonotap ships with the program, never with the
  // downloaded offline runtime, and is never taken from $PATH.
  Result<fs::path> resources = paths.resource_dir();
  const std::string where = resources.ok() ? resources->string() : "an unknown resource folder";
  if (resources.ok() && !resources->empty()) {
    const fs::path program = *resources / "sonotap";
    if (::access(program.c_str(), X_OK) == 0) return program;
  }
  const std::string message = "The capture program sonotap was not found in " + where;
  logging::log_error("live", message);
  return FailedPrecondition(message);
}

Result<CaptureChild> spawn_capture_program(const AppPaths& paths, std::vector<std::string> args) {
  KAVRO_ASSIGN_OR_RETURN(fs::path program, capture_program_path(paths));
  ProcessOptions options;
  options.argv = {program.string()};
  for (std::string& a : args) options.argv.push_back(std::move(a));
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  // When kavro-desk ends, the capture stops as on its stop signal: it closes
  // its tracks and writes tracks.json before it exits.
  options.parent_death_signal = SIGTERM;
  Result<ChildProcess> child = ChildProcess::spawn(options);
  if (!child.ok()) return Error("spawn sonotap: " + child.error());
  UniqueFd out = child->take_stdout_pipe();
  UniqueFd err = child->take_stderr_pipe();
  if (!out.valid() || !err.valid()) {
    return Error(out.valid() ? "sonotap stderr unavailable" : "sonotap stdout unavailable");
  }
  return CaptureChild{std::move(child).value(), std::move(out), std::move(err)};
}

void CaptureLineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  size_t from = pending.size();  // the bytes before hold no line feed
  pending.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; start = from = nl + 1) {
    for (; nl - start > kCaptureLineLimit; start += kCaptureLineLimit) {
      deliver_line(log_target, std::string_view(pending).substr(start, kCaptureLineLimit), on_line);
    }
    std::string_view line = std::string_view(pending).substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    deliver_line(log_target, line, on_line);
  }
  for (; pending.size() - start > kCaptureLineLimit; start += kCaptureLineLimit) {
    deliver_line(log_target, std::string_view(pending).substr(start, kCaptureLineLimit), on_line);
  }
  pending.erase(0, start);
}

void read_capture_lines(int fd, const char* log_target,
                        const CaptureLineSplitter::OnLine& on_line) {
  CaptureLineSplitter lines{log_target, {}};
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lines.feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
  }
}

uint64_t frame_end_ms(uint64_t start_ms) {
  return start_ms > UINT64_MAX - 20 ? UINT64_MAX : start_ms + 20;
}

void start_capture_readers(ThreadGroup& threads, const char* log_target,
                           std::shared_ptr<FrameSocket> socket, pid_t child, UniqueFd out,
                           UniqueFd err, CaptureReaders readers) {
  auto r = std::make_shared<const CaptureReaders>(std::move(readers));
  auto err_fd = std::make_shared<UniqueFd>(std::move(err));
  auto out_fd = std::make_shared<UniqueFd>(std::move(out));
  threads.spawn("capture-stderr", [r, log_target, err_fd] {
    read_capture_lines(err_fd->get(), log_target, [&](std::string_view line) {
      if (r->error_line && r->error_line(line)) return;
      // A warning, not a debug line: at debug level nothing in the log would
      // say why a machine that suspended in the middle of a meeting lost the
      // rest of its recording. The capture program says it once per run.
      if (line.starts_with(kCannotKeepAwake)) {
        logging::log_warn(log_target, line);
        return;
      }
      logging::log_debug(log_target, "sonotap: " + std::string(line));
    });
    err_fd->reset();
  });
  threads.spawn("capture-frames", [r, log_target, socket, child] {
    if (std::optional<std::string> why =
            read_capture_frames(*socket, child, log_target, r->frame)) {
      r->frames_failed(*why);
    }
  });
  threads.spawn("capture-events", [r, log_target, socket = std::move(socket), out_fd] {
    read_capture_lines(out_fd->get(), log_target, r->event_line);
    out_fd->reset();
    // A child that is gone never connects: the frame reader stops waiting.
    socket->close();
    r->events_ended();
  });
}

}  // namespace kavro::live
