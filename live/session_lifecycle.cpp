// live/session_lifecycle.cpp
#include "live/session_lifecycle.h"

#include <signal.h>

#include <cmath>
#include <future>
#include <mutex>

#include "base/log.h"
#include "live/capture_bridge.h"
#include "live/connections.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

constexpr char kNoSession[] = "no live translation session";

Result<std::shared_ptr<LiveSession>> current_session(LiveTranslationManager& manager) {
  std::shared_ptr<LiveSession> session = manager.current();
  if (!session) return FailedPrecondition(kNoSession);
  return session;
}

// Waits for a child that was asked to end; kills it past the deadline.
void reap_child(ChildProcess& child, std::chrono::milliseconds deadline) {
  Result<std::optional<ExitStatus>> ended = child.wait_for(deadline);
  if (ended.ok() && ended->has_value()) return;
  (void)child.kill();
  (void)child.wait();
}

// Stops a session that left the slot the way the stop command does.
void stop_detached(LiveServices& services, const std::shared_ptr<LiveSession>& session) {
  services.manager.clear_card_feed_target();
  session->set_state(kStopping);
  emit_snapshot(services.app, *session);
  if (services.set_recording_island_visible) services.set_recording_island_visible(false);
  (void)session->signal_child(SIGTERM);
  finalize_session(services, session);
}

void capture_start_tick(LiveServices& services, std::shared_ptr<LiveSession> session,
                        std::chrono::steady_clock::time_point deadline) {
  if (session->state() != kConnecting) return;
  if (services.clock.steady_now() < deadline) {
    services.timers.post_after(services.timings.capture_start_poll, [&services, session, deadline] {
      capture_start_tick(services, session, deadline);
    });
    return;
  }
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(services.timings.capture_start_deadline)
          .count();
  logging::log_error(kLogTarget, "Live translation capture start timed out after " +
                                     std::to_string(secs) + "s (session=" + session->session_id +
                                     ")");
  fail_capture_start(services, session, kCaptureStartTimeoutMessage);
}

void silence_tick(LiveServices& services, std::shared_ptr<LiveSession> session) {
  auto again = [&services, session] {
    services.timers.post_after(services.timings.silence_tick,
                               [&services, session] { silence_tick(services, session); });
  };
  const std::string state = session->state();
  if (state == kConnecting || state == kPaused) return again();
  if (state != kRecording) return;
  const auto quiet = services.clock.steady_now() - session->last_voice();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(quiet);
  if (whole < services.timings.silence_limit) return again();
  const double secs = std::chrono::duration<double>(quiet).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", secs);
  logging::log_info(kLogTarget,
                    std::string("Live translation silence watchdog: no mic voice for ") + text +
                        "s, auto-stopping session=" + session->session_id);
  session->auto_stopped_silence.store(true, std::memory_order_relaxed);
  if (!services.manager.take_for_saving_if(session.get())) return;  // stopped meanwhile
  stop_detached(services, session);
}

}  // namespace

OrderedJson live_translation_state(LiveTranslationManager& manager) {
  std::shared_ptr<LiveSession> session = manager.current();
  return session ? session->snapshot().to_json() : LiveSnapshot{}.to_json();
}

void live_translation_pause(LiveServices& services, Reply reply) {
  Result<std::shared_ptr<LiveSession>> found = current_session(services.manager);
  if (!found.ok()) return reply(found.status());
  std::shared_ptr<LiveSession> session = *found;
  if (session->state() != kRecording) return reply(FailedPrecondition("session is not recording"));
  if (Status s = session->signal_child(SIGUSR1); !s.ok()) return reply(s);
  session->set_state(kPaused);
  voice_end(*session);
  emit_snapshot(services.app, *session);
  services.timers.post_after(services.timings.pause_settle, [session, reply = std::move(reply)] {
    reply(session->snapshot().to_json());
  });
}

Result<OrderedJson> live_translation_resume(LiveServices& services, const ResumeRequest& request) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<LiveSession> session, current_session(services.manager));
  if (request.session_id != session->session_id) {
    return InvalidArgument("resume session id does not match");
  }
  if (session->state() != kPaused) return FailedPrecondition("session is not paused");
  KAVRO_RETURN_IF_ERROR(validate_connections(request.connections));
  session->epoch.store(request.epoch, std::memory_order_relaxed);
  const uint64_t time_base = session->elapsed_ms();
  // "connecting" goes in before the signal: the capture program's "resumed"
  // line, which makes the session "recording", may be read before the signal
  // call returns, and must not be overwritten.
  session->set_state(kConnecting);
  if (Status sent = session->signal_child(SIGUSR2); !sent.ok()) {
    session->set_state(kPaused);
    return sent;
  }
  KAVRO_RETURN_IF_ERROR(spawn_connections(connection_deps(services), session, request.epoch,
                                          time_base, request.connections));
  emit_snapshot(services.app, *session);
  return session->snapshot().to_json();
}

Result<OrderedJson> live_translation_set_mode(LiveServices& services,
                                              const SetModeRequest& request) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<LiveSession> session, current_session(services.manager));
  if (request.session_id != session->session_id) {
    return InvalidArgument("set_mode session id does not match");
  }
  if (session->state() == kStopping) return FailedPrecondition("session is stopping");
  if (!non_blank(request.source_language) || !non_blank(request.target_language)) {
    return InvalidArgument("language pair is required");
  }
  KAVRO_RETURN_IF_ERROR(validate_connections(request.connections));
  session->set_languages(request.source_language, request.target_language);
  session->epoch.store(request.epoch, std::memory_order_relaxed);
  clear_connections(*session);
  if (!request.connections.empty()) {
    // The new connections time their segments from where the session stands
    // now, as a resume does. From 0 they would be dated to the start of the
    // recording and land beside segments said minutes earlier.
    KAVRO_RETURN_IF_ERROR(spawn_connections(connection_deps(services), session, request.epoch,
                                            session->elapsed_ms(), request.connections));
  }
  emit_snapshot(services.app, *session);
  return session->snapshot().to_json();
}

Result<OrderedJson> live_translation_stop(LiveServices& services) {
  std::shared_ptr<LiveSession> session = services.manager.take_for_saving();
  if (!session) return FailedPrecondition(kNoSession);
  stop_detached(services, session);
  return OrderedJson();
}

namespace {

// Waits until no stopped session is being finalised, or until `limit` has
// passed on the timers, whichever comes first.
void wait_finalised(LiveServices& services, std::chrono::milliseconds limit) {
  struct Ended {
    std::once_flag once;
    std::promise<void> promise;
    void signal() {
      std::call_once(once, [this] { promise.set_value(); });
    }
  };
  auto ended = std::make_shared<Ended>();
  std::future<void> done = ended->promise.get_future();
  services.timers.post_after(limit, [ended] { ended->signal(); });
  services.manager.when_finalised([ended] { ended->signal(); });
  done.wait();
}

}  // namespace

// The close waits for every stopped session still being finalised, not only
// for the one it stops itself. Waiting only for the slot's session lost the
// recording of a quit right after a Stop (the usual end of a meeting, as the
// page refuses to quit while a recording runs): the slot was empty, the
// program ended in the middle of the save, and the next start offered the
// recording for recovery instead of listing it.
bool close_live_session(LiveServices& services, std::chrono::milliseconds limit) {
  std::shared_ptr<LiveSession> session = services.manager.take_for_saving();
  for (const std::string& id : services.manager.finalising()) {
    if (session && id == session->session_id) continue;
    logging::log_info(kLogTarget,
                      "Waiting for the recording being saved before exit: session=" + id);
  }
  if (session) {
    logging::log_info(kLogTarget, "Stopping and saving the recording before exit: session=" +
                                      session->session_id);
    stop_detached(services, session);
  }
  wait_finalised(services, limit);
  for (const std::string& id : services.manager.finalising()) {
    logging::log_error(kLogTarget, "The recording was not saved before exit: session=" + id);
  }
  return session != nullptr;
}

void finalize_session(LiveServices& services, std::shared_ptr<LiveSession> session) {
  // Its folder is not an unsaved session while it is being saved (the
  // stops mark it already as they empty the slot, and mark it as being
  // finalised, which the program's close waits for).
  services.manager.begin_saving(session->session_id);
  auto child = std::make_shared<std::optional<ChildProcess>>(session->take_child());
  auto after_wait = [&services, session]() mutable {
    voice_end(*session);
    services.timers.post_after(services.timings.final_results_wait, [&services, session] {
      logging::log_info(kLogTarget, "Persisting recording: session=" + session->session_id);
      services.blocking.post([&services, session] {
        // Last of all, whatever happens below: a close waiting for the save
        // goes on.
        struct EndFinalising {
          LiveTranslationManager& manager;
          const LiveSession& session;
          ~EndFinalising() { manager.end_finalising(session); }
        } const end_finalising{services.manager, *session};
        Result<OrderedJson> saved = Error("saving is not available in this build");
        try {
          saved = services.persist_session ? services.persist_session(*session)
                                           : persist_session_unavailable(*session);
        } catch (const std::exception& e) {
          saved = Error(std::string("panicked: ") + e.what());
          logging::log_error(kLogTarget, std::string("Persisting recording panicked: ") + e.what());
        }
        services.manager.end_saving(session->session_id);
        session->set_state(kIdle);
        emit_idle(services.app, session->session_id);
        if (saved.ok()) {
          const OrderedJson& completed = *saved;
          logging::log_info(
              kLogTarget,
              "Recording persisted: session=" + completed.value("sessionId", session->session_id) +
                  " playback=" + completed.value("playbackPath", "") +
                  " durationMs=" + std::to_string(completed.value("durationMs", 0ull)));
          OrderedJson payload;
          payload["session"] = completed;
          payload["type"] = "completed";
          services.app.emit(kLiveEvent, payload);
        } else {
          logging::log_error(kLogTarget, "Persisting recording failed: " + saved.error());
          emit_error(services.app, std::nullopt, "保存录音失败：" + saved.error());
        }
      });
    });
  };
  if (!child->has_value()) {
    after_wait();
    return;
  }
  services.blocking.post([&services, child, after_wait = std::move(after_wait)]() mutable {
    reap_child(**child, services.timings.child_exit_deadline);
    child->reset();
    services.timers.post(std::move(after_wait));
  });
}

void spawn_silence_watchdog(LiveServices& services, std::shared_ptr<LiveSession> session) {
  if (!session->wants_mic) return;
  services.timers.post_after(services.timings.silence_tick,
                             [&services, session] { silence_tick(services, session); });
}

void spawn_capture_start_watchdog(LiveServices& services, std::shared_ptr<LiveSession> session) {
  const auto deadline = services.clock.steady_now() + services.timings.capture_start_deadline;
  services.timers.post_after(services.timings.capture_start_poll, [&services, session, deadline] {
    capture_start_tick(services, session, deadline);
  });
}

void fail_capture_start(LiveServices& services, const std::shared_ptr<LiveSession>& session,
                        const std::string& message) {
  if (!services.manager.take_if(session.get())) return;
  voice_end(*session);
  services.manager.clear_card_feed_target();
  session->set_state(kFailed);
  emit_snapshot(services.app, *session);
  if (services.set_recording_island_visible) services.set_recording_island_visible(false);
  emit_error(services.app, std::nullopt, message);
  // Nobody would ever stop a capture that is out of the slot: end it now.
  // Its files stay in the session folder for recovery.
  (void)session->signal_child(SIGTERM);
  auto child = std::make_shared<std::optional<ChildProcess>>(session->take_child());
  if (!child->has_value()) return;
  services.blocking.post([&services, child] {
    reap_child(**child, services.timings.child_exit_deadline);
    child->reset();
  });
}

bool feed_recording_card_pcm(LiveTranslationManager& manager, std::span<const int16_t> samples,
                             uint64_t time_ms) {
  std::shared_ptr<LiveSession> session = manager.card_feed_target();
  if (!session) return false;
  if (samples.empty()) return true;
  constexpr size_t kFrame = 320;
  for (size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    std::vector<uint8_t> pcm(kFrame * 2);
    for (size_t i = 0; i < kFrame; ++i) {
      const auto v = static_cast<uint16_t>(samples[at + i]);
      pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
      pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    enqueue_audio(*session, AudioSource::kMic, time_ms, std::move(pcm));
  }
  double sum = 0;
  for (int16_t s : samples) {
    const double x = s / 32768.0;
    sum += x * x;
  }
  const double rms = std::min(1.0, std::sqrt(sum / static_cast<double>(samples.size())));
  session->mic_level.store(static_cast<float>(rms), std::memory_order_relaxed);
  return true;
}

Result<OrderedJson> persist_session_unavailable(const LiveSession&) {
  return FailedPrecondition("saving is not available in this build");
}

}  // namespace kavro::live
