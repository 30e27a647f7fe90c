// live/capture_bridge.cpp
#include "live/capture_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/uuid.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSocketPath = 103;
constexpr size_t kMaxLineBytes = 1 << 20;
constexpr std::chrono::seconds kErrorRepeatGap{1};

uint64_t read_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string socket_name(std::string_view prefix) {
  std::string uuid = new_uuid_v4();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += c;
  }
  return std::string(prefix) + "-" + hex + ".sock";
}

// A private folder: under $XDG_RUNTIME_DIR when the socket path fits there.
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

// Reads lines from a pipe (8 KiB at a time), handing each without its line
// feed (and a carriage return before it) to `line`; ends at end of file or a
// read error. A line longer than 1 MiB is cut there.
template <typename OnLine>
void read_lines(int fd, OnLine line) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view text(pending.data() + start, nl - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      line(text);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) {
      line(std::string_view(pending));
      pending.clear();
    }
  }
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

float number_member(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number()) return 0.0f;
  return static_cast<float>(it->get<double>());
}

void run_stderr_reader(framework::App& app, UniqueFd fd) {
  read_lines(fd.get(), [&](std::string_view raw) {
    const std::string line = utf8_lossy(raw);
    constexpr std::string_view kPrefix = "kavro-error: ";
    if (line.size() >= kPrefix.size() && line.compare(0, kPrefix.size(), kPrefix) == 0) {
      emit_error(app, std::nullopt, line.substr(kPrefix.size()));
    } else {
      logging::log_debug(kLogTarget, "sonotap: " + line);
    }
  });
}

void run_control_reader(framework::App& app, const Clock& clock,
                        std::shared_ptr<LiveSession> session, std::shared_ptr<FrameSocket> socket,
                        UniqueFd fd) {
  ControlLineHandler handler(app, clock, std::move(session));
  read_lines(fd.get(), [&](std::string_view line) { handler.handle(line); });
  fd.reset();
  // A child that is gone never connects: the audio reader stops waiting.
  socket->close();
  handler.finish();
}

void run_audio_reader(framework::App& app, std::shared_ptr<LiveSession> session,
                      std::shared_ptr<FrameSocket> socket) {
  std::optional<std::string> failure;
  const std::optional<pid_t> child = session->child_pid();
  Result<UniqueFd> conn = child ? socket->accept_from(*child)
                                : Result<UniqueFd>(FailedPrecondition("sonotap is not running"));
  if (!conn.ok()) {
    if (!socket->closed()) failure = "accept audio IPC: " + conn.error();
  } else {
    std::array<uint8_t, kFrameHeaderBytes> header{};
    for (;;) {
      Result<size_t> got = read_exact(conn->get(), header.data(), header.size());
      if (!got.ok()) {
        failure = "read audio IPC header: " + got.error();
        break;
      }
      if (*got < header.size()) break;  // the stream ended between or inside headers
      Result<FrameHeader> parsed = parse_frame_header(header);
      if (!parsed.ok()) {
        failure = parsed.error();
        break;
      }
      std::vector<uint8_t> pcm(kFramePayloadBytes, 0);
      Result<size_t> body = read_exact(conn->get(), pcm.data(), pcm.size());
      if (!body.ok() || *body < pcm.size()) {
        failure = "read audio IPC payload: " +
                  (body.ok() ? std::string("failed to fill whole buffer") : body.error());
        break;
      }
      enqueue_audio(*session, parsed->source, parsed->start_ms, std::move(pcm));
    }
  }
  socket->close();
  if (failure) emit_error(app, std::nullopt, *failure);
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

Result<std::shared_ptr<FrameSocket>> FrameSocket::open() { return open("l"); }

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

void enqueue_audio(LiveSession& session, AudioSource source, uint64_t start_ms,
                   std::vector<uint8_t> pcm) {
  const uint64_t end = start_ms > UINT64_MAX - 20 ? UINT64_MAX : start_ms + 20;
  session.raise_elapsed_ms(end);
  if (std::shared_ptr<CommandChannel> route = session.route(source)) {
    route->send(WsCommand{WsCommand::Kind::kAudio, std::move(pcm)});
  }
}

void ControlLineHandler::handle(std::string_view raw) {
  Result<Json> parsed = parse_json(utf8_lossy(raw));
  if (!parsed.ok() || !parsed->is_object()) return;
  const Json& line = *parsed;
  auto event_it = line.find("event");
  if (event_it == line.end() || !event_it->is_string()) return;
  const std::string event = event_it->get<std::string>();
  if (event == "ready" || event == "resumed") {
    logging::log_info(kLogTarget,
                      std::string("Live translation ") +
                          (event == "ready" ? "recording started" : "recording resumed") +
                          " (session=" + session_->session_id + ")");
    if (session_->set_state_if_running(kRecording)) {
      session_->mark_voice_activity(clock_.steady_now());
      emit_snapshot(app_, *session_);
    }
  } else if (event == "paused") {
    if (session_->set_state_if_running(kPaused)) emit_snapshot(app_, *session_);
  } else if (event == "levels") {
    handle_levels(line);
  } else if (event == "error") {
    handle_error(line);
  }
}

void ControlLineHandler::handle_levels(const Json& line) {
  const float mic = number_member(line, "mic");
  const float system = number_member(line, "system");
  uint64_t elapsed = 0;
  if (auto it = line.find("elapsedMs"); it != line.end() && it->is_number_unsigned()) {
    elapsed = it->get<uint64_t>();
  } else if (it != line.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    elapsed = static_cast<uint64_t>(it->get<int64_t>());
  }
  bool suppressed = false;
  if (auto it = line.find("micSuppressed"); it != line.end() && it->is_boolean()) {
    suppressed = it->get<bool>();
  }
  session_->mic_level.store(mic, std::memory_order_relaxed);
  session_->system_level.store(system, std::memory_order_relaxed);
  session_->raise_elapsed_ms(elapsed);
  if (mic >= kVoiceThreshold || system >= kVoiceThreshold) {
    session_->mark_voice_activity(clock_.steady_now());
  }
  OrderedJson payload;
  payload["elapsedMs"] = elapsed;
  payload["mic"] = level_json(mic);
  payload["micSuppressed"] = suppressed;
  payload["system"] = level_json(system);
  payload["type"] = "levels";
  app_.emit(kLiveEvent, payload);
}

void ControlLineHandler::handle_error(const Json& line) {
  std::string message = "audio capture failed";
  if (auto it = line.find("message"); it != line.end() && it->is_string()) {
    message = it->get<std::string>();
  }
  const auto now = clock_.steady_now();
  if (message == last_error_ && now - last_error_at_ < kErrorRepeatGap) return;
  last_error_ = message;
  last_error_at_ = now;
  emit_error(app_, std::nullopt, message);
}

void ControlLineHandler::finish() {
  // A session that already failed (its capture never started) was told so.
  std::optional<std::string> before = session_->fail_unless_ending();
  if (before && *before != kFailed) emit_error(app_, std::nullopt, kCaptureExitedMessage);
}

void start_capture_readers(ThreadGroup& threads, framework::App& app, const Clock& clock,
                           std::shared_ptr<LiveSession> session,
                           std::shared_ptr<FrameSocket> socket, UniqueFd stdout_fd,
                           UniqueFd stderr_fd) {
  auto err = std::make_shared<UniqueFd>(std::move(stderr_fd));
  auto out = std::make_shared<UniqueFd>(std::move(stdout_fd));
  threads.spawn([&app, err] { run_stderr_reader(app, std::move(*err)); });
  threads.spawn([&app, session, socket] { run_audio_reader(app, session, socket); });
  threads.spawn([&app, &clock, session = std::move(session), socket = std::move(socket), out] {
    run_control_reader(app, clock, session, socket, std::move(*out));
  });
}

}  // namespace kavro::live
