// live/capture_bridge.cpp
#include "live/capture_bridge.h"

#include <optional>
#include <utility>

#include "base/json_parse.h"
#include "base/log.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

constexpr std::chrono::seconds kErrorRepeatGap{1};

float number_member(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number()) return 0.0f;
  return static_cast<float>(it->get<double>());
}

// A "kavro-error: " line of standard error reaches the page.
bool take_stderr_line(framework::App& app, std::string_view line) {
  constexpr std::string_view kPrefix = "kavro-error: ";
  if (!line.starts_with(kPrefix)) return false;
  emit_error(app, std::nullopt, line.substr(kPrefix.size()));
  return true;
}

}  // namespace

void enqueue_audio(LiveSession& session, AudioSource source, uint64_t start_ms,
                   std::vector<uint8_t> pcm) {
  session.raise_elapsed_ms(frame_end_ms(start_ms));
  if (std::shared_ptr<CommandChannel> route = session.route(source)) {
    route->send(WsCommand{WsCommand::Kind::kAudio, std::move(pcm)});
  }
}

void ControlLineHandler::handle(std::string_view raw) {
  Result<Json> parsed = parse_json(raw);
  if (!parsed.ok() || !parsed->is_object()) return;
  const Json& line = *parsed;
  auto event_it = line.find("event");
  if (event_it == line.end() || !event_it->is_string()) return;
  const std::string event = event_it->get<std::string>();
  if (event == "ready" || event == "resumed") {
    // A "ready" or "resumed" that comes once the session has failed (the
    // capture-start watchdog gave up on it; on a loaded machine the capture
    // program gets going seconds later), is stopping or has stopped changes
    // nothing and is not logged as a start: taking such a session back to
    // "recording" would show the page a recording that no slot holds and
    // whose capture program is being stopped, and "recording started", logged
    // 3 to 8 s after the time-out, said that a recording began that never did.
    std::string kept;
    if (!session_->set_state_if_running(kRecording, &kept)) {
      logging::log_info(kLogTarget, "Live translation capture reported \"" + event +
                                        "\" while the session is " + kept + "; the session stays " +
                                        kept + " (session=" + session_->session_id + ")");
      return;
    }
    logging::log_info(kLogTarget,
                      std::string("Live translation ") +
                          (event == "ready" ? "recording started" : "recording resumed") +
                          " (session=" + session_->session_id + ")");
    session_->mark_voice_activity(clock_.steady_now());
    emit_snapshot(app_, *session_);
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
  // A repeat of the last text within a second is dropped. Once the audio
  // reader has ended, the capture program reports every frame it cannot send,
  // about 100 lines a second for the rest of the session; passing each on would
  // write some 48 MB an hour of one log warning to the disk the recording goes
  // to, and redraw the page's error 100 times a second.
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

void start_session_readers(ThreadGroup& threads, framework::App& app, const Clock& clock,
                           std::shared_ptr<LiveSession> session,
                           std::shared_ptr<FrameSocket> socket, pid_t child, UniqueFd stdout_fd,
                           UniqueFd stderr_fd) {
  auto handler = std::make_shared<ControlLineHandler>(app, clock, session);
  CaptureReaders readers;
  readers.error_line = [&app](std::string_view line) { return take_stderr_line(app, line); };
  readers.event_line = [handler](std::string_view line) { handler->handle(line); };
  readers.events_ended = [handler] { handler->finish(); };
  readers.frame = [session = std::move(session)](const FrameHeader& header,
                                                 std::vector<uint8_t> pcm) {
    enqueue_audio(*session, header.source, header.start_ms, std::move(pcm));
  };
  readers.frames_failed = [&app](const std::string& why) { emit_error(app, std::nullopt, why); };
  start_capture_readers(threads, kLogTarget, std::move(socket), child, std::move(stdout_fd),
                        std::move(stderr_fd), std::move(readers));
}

}  // namespace kavro::live
