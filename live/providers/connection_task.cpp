// live/providers/connection_task.cpp
#include "live/providers/connection_task.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/websocket_client.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Watchdog drives the silence check and ping, Finish bounds the wait for the finish
// acknowledgement, and Backoff ends a reconnect delay.
enum class TimerKind : uint8_t { kWatchdog, kFinish, kBackoff };

// The generation is the connection count when the socket callback queued the event; `wait` drops
// entries from any other generation.
struct SocketNews {
  uint64_t generation = 0;
  WebSocketEvent event;
};

struct TimerNews {
  uint64_t generation = 0;
  TimerKind kind = TimerKind::kWatchdog;
};

// Strings are taken bare, without JSON quotes; numbers are dumped.
std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// What a provider's frame is, for the log: never its content.
std::string frame_summary(const std::string& text) {
  // Only the text length and the `type`/`method` values (cut to 64 characters) reach the log. A
  // frame that is not a JSON object logs its length alone.
  std::string out = "length=" + std::to_string(text.size());
  const Result<Json> j = parse_json(text);
  if (j.ok() && j->is_object()) {
    for (const char* key : {"type", "method"}) {
      auto it = j->find(key);
      if (it != j->end() && (it->is_string() || it->is_number())) {
        std::string value = json_text(*it);
        if (value.size() > 64) value.resize(64);
        out += std::string(" ") + key + "=" + value;
      }
    }
  }
  return out;
}

}  // namespace

// Shared between the task thread, the socket's thread, the channel's
// senders and the timers; every field under `mu`.
struct ConnectionTask::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SocketNews> socket;
  std::deque<TimerNews> timers;
  // A flag, not a count: the channel listener sets it and `wait` clears it when it picks commands,
  // so `run` sets it again while items remain.
  bool commands = false;
  bool aborted = false;
  // Set by the task thread after `Runner::run` returns; `wait_ended` waits for it.
  bool ended = false;
  // Set with `aborted`, read without the lock: it ends a WebSocket opening
  // that is under way.
  std::atomic<bool> cancel{false};
};

namespace {

// Runs one provider stream on its own thread: connect, then handle socket events, timers and
// channel commands one at a time, and back off and reconnect until the stream ends or is aborted.
class Runner {
 public:
  Runner(ConnectionDeps deps, TaskStart start, std::shared_ptr<ConnectionTask::State> state)
      : deps_(std::move(deps)), start_(std::move(start)), state_(std::move(state)) {}

  void run();

 private:
  enum class Step : uint8_t { kWait, kBackoff, kEnd };
  enum class Ready : uint8_t { kAbort, kCommand, kSocket, kTimer };

  std::string who() const { return std::string(source_log_name(start_.descriptor.source)); }
  std::string sid() const { return start_.session->session_id; }
  void report(std::string_view message) {
    emit_error(deps_.app, start_.descriptor.source, message);
  }
  void state(std::string_view s) {
    emit_stream_state(deps_.app, start_.descriptor.source, s, start_.epoch);
  }
  SteadyTime now() const { return deps_.clock.steady_now(); }
  // The timer holds only a weak reference, so it does nothing once the state is gone. It is tagged
  // with the current generation so that `wait` and `backoff` can drop it after a reconnect.
  void post_timer(milliseconds delay, TimerKind kind) {
    std::weak_ptr<ConnectionTask::State> weak = state_;
    const uint64_t gen = generation_;
    deps_.timers.post_after(delay, [weak, gen, kind] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->timers.push_back({gen, kind});
        s->cv.notify_all();
      }
    });
  }
  ProtocolContext context() const {
    return {start_.session, time_base_ms_, start_.epoch, start_.descriptor.source, &deps_.clock};
  }

  // Waits for the next event of the current connection.
  Ready wait(SocketNews* socket, TimerNews* timer);
  Step connect();
  Step on_command(WsCommand command);
  Step on_socket(const WebSocketEvent& event);
  Step on_timer(TimerKind kind);
  Step on_outcome(const ProviderOutcome& outcome);
  void mark_received();
  void close_and_end();
  // Back-off; false when the task ends instead of reconnecting.
  bool backoff();

  ConnectionDeps deps_;
  TaskStart start_;
  std::shared_ptr<ConnectionTask::State> state_;
  std::unique_ptr<WebSocketConnection> socket_;
  // Raised before each open and at each back-off, so events and timers of a dropped socket no
  // longer match.
  uint64_t generation_ = 0;
  // Counts failed tries in a streak starting at 1. 0 marks a connection that proved itself, so the
  // next back-off uses the shortest delay and the next streak starts again at 1.
  uint32_t attempt_ = 1;
  uint32_t connections_ = 0;
  uint64_t time_base_ms_ = 0;
  SteadyTime last_activity_{};
  std::optional<SteadyTime> ping_sent_;
  SteadyTime connected_at_{};
  bool finishing_ = false;
  bool first_frame_logged_ = false;
  bool first_audio_logged_ = false;
  bool drop_logged_ = false;
  std::minstd_rand random_{std::random_device{}()};
};

// Runs entirely under the lock. An abort wins over everything else; otherwise it takes one ready
// kind, and it sleeps on `cv` only when nothing is ready.
Runner::Ready Runner::wait(SocketNews* socket, TimerNews* timer) {
  std::unique_lock lock(state_->mu);
  for (;;) {
    // News of an earlier connection (or a timer it set) is stale.
    while (!state_->socket.empty() && state_->socket.front().generation != generation_) {
      state_->socket.pop_front();
    }
    // The whole timer deque is scanned because stale and current timers can be interleaved.
    // Watchdogs are also dropped while finishing, since silence then no longer forces a reconnect.
    for (auto it = state_->timers.begin(); it != state_->timers.end();) {
      const bool stale =
          it->generation != generation_ || (finishing_ && it->kind == TimerKind::kWatchdog);
      it = stale ? state_->timers.erase(it) : it + 1;
    }
    if (state_->aborted) return Ready::kAbort;
    Ready ready[3];
    size_t count = 0;
    // While finishing, commands are left queued; only socket events and the finish timer can end
    // the stream.
    if (!finishing_ && state_->commands) ready[count++] = Ready::kCommand;
    if (!state_->socket.empty()) ready[count++] = Ready::kSocket;
    if (!state_->timers.empty()) ready[count++] = Ready::kTimer;
    if (count > 0) {
      // A random pick among the ready kinds keeps a steady flow of socket events from starving
      // commands, and the reverse.
      const Ready pick = ready[count == 1 ? 0 : random_() % count];
      if (pick == Ready::kSocket) {
        *socket = std::move(state_->socket.front());
        state_->socket.pop_front();
      } else if (pick == Ready::kTimer) {
        *timer = state_->timers.front();
        state_->timers.pop_front();
      } else {
        state_->commands = false;
      }
      return pick;
    }
    state_->cv.wait(lock);
  }
}

// Returns kEnd for errors that retrying cannot fix, kBackoff for failures worth retrying, and
// kWait once the provider's opening frames are sent.
Runner::Step Runner::connect() {
  state("connecting");
  logging::log_info(kLogTarget, "Live translation stream " + who() + " connecting (attempt " +
                                    std::to_string(attempt_) + ", session=" + sid() + ")");
  Result<WebSocketUrl> url = parse_websocket_url(start_.descriptor.url);
  if (!url.ok()) {
    report("实时翻译连接地址无效：" + url.status().message());
    return Step::kEnd;
  }
  HandshakeRequest request{start_.descriptor.url, {}};
  if (Status s = start_.protocol->prepare_request(start_.descriptor.url, request); !s.ok()) {
    report(s.message());
    return Step::kEnd;
  }
  WebSocketOptions options;
  options.url = request.url;
  options.headers = request.headers;
  options.open_timeout = deps_.timings.open_limit;
  options.max_queued_bytes = send_queue_bytes(deps_.timings.send_queue_audio);
  options.stall_limit = deps_.timings.send_stall_limit;
  options.thread_name = "live-ws";
  // An abort (a stop's end of the task, the program's end) ends the opening
  // at once: a peer that takes the connection and never answers the upgrade
  // held the task, and the quit that joins it, for the whole open limit.
  options.cancel = &state_->cancel;
  // Raised before opening so that every event of the new socket carries the new generation.
  ++generation_;
  std::weak_ptr<ConnectionTask::State> weak = state_;
  const uint64_t gen = generation_;
  WebSocketOpenError error;
  socket_ = WebSocketConnection::open(
      options,
      [weak, gen](WebSocketEvent event) {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->socket.push_back({gen, std::move(event)});
          s->cv.notify_all();
        }
      },
      &error);
  if (!socket_ && error.status.code() == StatusCode::kCancelled) {
    logging::log_info(kLogTarget, "Live translation stream " + who() +
                                      " opening cancelled (session=" + sid() + ")");
  }
  {
    std::lock_guard lock(state_->mu);
    // Checked after the open returns: an abort during opening ends the task even when the socket
    // did open.
    if (state_->aborted) return Step::kEnd;
  }
  if (!socket_) {
    const std::string text = error.status.message();
    const std::string streak = " (streak " + std::to_string(attempt_) + ", session=" + sid() + ")";
    // A timeout is recognised only by this exact message text.
    if (text == "WebSocket opening timed out") {
      // Whole seconds, truncated: an open limit of 1500 ms reads "1s".
      const std::string limit = std::to_string(deps_.timings.open_limit.count() / 1000) + "s";
      logging::log_warn(kLogTarget, "Live translation stream " + who() +
                                        " connect timed out after " + limit + streak);
      // Only the first failure of a streak reaches the user; later retries are only logged.
      if (attempt_ == 1) report("实时翻译连接超时（" + limit + " 无响应），正在重试。");
      return Step::kBackoff;
    }
    logging::log_warn(
        kLogTarget, "Live translation stream " + who() + " connect failed" + streak + ": " + text);
    // A 4xx answer other than 429 ends the task with state "failed"; 429, other statuses and
    // failures without a status retry.
    if (error.http_status && *error.http_status >= 400 && *error.http_status <= 499 &&
        *error.http_status != 429) {
      report("实时翻译连接被拒绝（" + text + "），请检查引擎配置。");
      state("failed");
      return Step::kEnd;
    }
    if (attempt_ == 1) report("实时翻译连接失败（第 1 次）：" + text);
    return Step::kBackoff;
  }
  state("connected");
  // The first connection keeps the start's time base. Each later one rebases to the session's
  // elapsed time, so the new stream's times continue from now.
  if (++connections_ > 1) time_base_ms_ = start_.session->elapsed_ms();
  Result<std::vector<std::pair<Outbound, std::string>>> frames =
      start_.protocol->on_connected(context());
  if (!frames.ok()) {
    report(frames.status().message());
    return Step::kEnd;
  }
  // The opening frames go out in order, and any send failure ends the task rather than retrying.
  for (auto& [frame, label] : *frames) {
    Status sent = frame.kind == Outbound::Kind::kText ? socket_->send_text(std::move(frame.data))
                                                      : socket_->send_binary(std::move(frame.data));
    if (!sent.ok()) {
      report(label + "：" + sent.message());
      return Step::kEnd;
    }
  }
  // Per-connection state is reset, then the first watchdog is armed for the silence limit.
  finishing_ = false;
  last_activity_ = connected_at_ = now();
  ping_sent_.reset();
  first_frame_logged_ = first_audio_logged_ = drop_logged_ = false;
  post_timer(deps_.timings.silence_limit, TimerKind::kWatchdog);
  return Step::kWait;
}

// Any frame, ping or pong counts as activity and cancels an outstanding ping. Once `stable_after`
// has passed since connecting, the streak resets.
void Runner::mark_received() {
  last_activity_ = now();
  ping_sent_.reset();
  if (last_activity_ - connected_at_ >= deps_.timings.stable_after) attempt_ = 0;
}

// Bounded by `close_limit`; "closed" is emitted even when the close fails.
void Runner::close_and_end() {
  // The peer is owed a normal closure (1000): wait, bounded, for its answer
  // so the close frame is written before the socket is dropped.
  if (socket_ && socket_->close(1000, "").ok()) {
    (void)socket_->wait_ended(deps_.timings.close_limit);
  }
  state("closed");
}

// Audio is encoded and sent as droppable frames. Any other command kind starts the finish: the
// finish frames are sent, commands stop, and the finish timer bounds the wait for the
// acknowledgement.
Runner::Step Runner::on_command(WsCommand command) {
  if (command.kind == WsCommand::Kind::kAudio) {
    if (!first_audio_logged_) {
      first_audio_logged_ = true;
      logging::log_info(kLogTarget,
                        "Live translation stream " + who() + " forwarding captured audio");
    }
    for (Outbound& frame : start_.protocol->encode_audio(command.pcm)) {
      // Audio may be dropped (oldest first) by a stalled socket, never by a
      // healthy one that is only taking a burst.
      Status sent = frame.kind == Outbound::Kind::kText
                        ? socket_->send_text_droppable(std::move(frame.data))
                        : socket_->send_binary_droppable(std::move(frame.data));
      if (!sent.ok()) {
        report("发送音频失败：" + sent.message());
        return Step::kBackoff;
      }
    }
    // Checked after each batch but logged once per connection.
    if (const uint64_t dropped = socket_->dropped_frames(); dropped > 0 && !drop_logged_) {
      drop_logged_ = true;
      logging::log_warn(kLogTarget,
                        "Live translation stream " + who() +
                            " stalled: dropping its oldest queued audio (session=" + sid() + ")");
    }
    return Step::kWait;
  }
  FinishPlan plan = start_.protocol->finish();
  for (Outbound& frame : plan.frames) {
    (void)(frame.kind == Outbound::Kind::kText ? socket_->send_text(std::move(frame.data))
                                               : socket_->send_binary(std::move(frame.data)));
  }
  finishing_ = true;
  post_timer(plan.ack_timeout, TimerKind::kFinish);
  return Step::kWait;
}

// kIngested and kReconnect reset the streak; kFailed keeps it, so the delays keep growing.
Runner::Step Runner::on_outcome(const ProviderOutcome& outcome) {
  switch (outcome.kind) {
    case ProviderOutcome::Kind::kContinue:
      return Step::kWait;
    case ProviderOutcome::Kind::kIngested:
      attempt_ = 0;
      return Step::kWait;
    case ProviderOutcome::Kind::kReconnect:
      attempt_ = 0;
      return Step::kBackoff;
    case ProviderOutcome::Kind::kFailed:
      report(outcome.message);
      return Step::kBackoff;
    case ProviderOutcome::Kind::kClose:
      close_and_end();
      return Step::kEnd;
  }
  return Step::kWait;
}

Runner::Step Runner::on_socket(const WebSocketEvent& event) {
  using Kind = WebSocketEvent::Kind;
  switch (event.kind) {
    case Kind::kText: {
      mark_received();
      if (!first_frame_logged_) {
        first_frame_logged_ = true;
        logging::log_info(kLogTarget, "Live translation stream " + who() +
                                          " provider first frame: " + frame_summary(event.data));
      }
      // The acknowledgement is tested before `handle_text`, so the frame that ends the stream
      // never reaches the handler.
      if (finishing_ && start_.protocol->is_finish_ack(event.data)) {
        close_and_end();
        return Step::kEnd;
      }
      return on_outcome(start_.protocol->handle_text(deps_.app, context(), event.data));
    }
    case Kind::kBinary:
      mark_received();
      if (!first_frame_logged_) {
        first_frame_logged_ = true;
        logging::log_info(kLogTarget, "Live translation stream " + who() +
                                          " provider first frame: binary length=" +
                                          std::to_string(event.data.size()));
      }
      return on_outcome(start_.protocol->handle_binary(deps_.app, context(), event.data));
    case Kind::kPing:
    case Kind::kPong:
      mark_received();
      return Step::kWait;
    // While finishing, a close is the normal end. Otherwise 1006 and 1005 get fixed messages and
    // any other code is reported with its reason, and the stream reconnects.
    case Kind::kClosed:
      if (finishing_) {
        state("closed");
        return Step::kEnd;
      }
      if (event.close_code == 1006) {
        report("翻译连接中断，正在重连。");
      } else if (event.close_code == 1005) {
        report("翻译连接由服务端关闭，正在重连。");
      } else {
        report("翻译连接由服务端关闭（code=" + std::to_string(event.close_code) + " " + event.data +
               "），正在重连。");
      }
      return Step::kBackoff;
    case Kind::kError:
      // A socket that fails while the stream is being ended has nothing more
      // to deliver: the stream is over.
      if (finishing_) {
        state("closed");
        return Step::kEnd;
      }
      report("翻译连接中断：" + event.data);
      return Step::kBackoff;
  }
  return Step::kWait;
}

// The watchdog has two phases: after `silence_limit` without activity it pings, and after
// `ping_wait` with no answer it reconnects. A wake-up that comes early re-arms for the rest of the
// time; with a 10 s limit and activity 4 s after arming, the timer fires at 10 s, due is 14 s, and
// it re-arms for 4 s.
Runner::Step Runner::on_timer(TimerKind kind) {
  if (kind == TimerKind::kFinish) {
    close_and_end();
    return Step::kEnd;
  }
  if (kind == TimerKind::kBackoff) return Step::kWait;  // only awaited by backoff()
  const SteadyTime due = ping_sent_ ? *ping_sent_ + deps_.timings.ping_wait
                                    : last_activity_ + deps_.timings.silence_limit;
  const SteadyTime t = now();
  if (t < due) {
    post_timer(std::chrono::duration_cast<milliseconds>(due - t), TimerKind::kWatchdog);
    return Step::kWait;
  }
  if (!ping_sent_) {
    if (!socket_->ping("").ok()) return Step::kBackoff;
    ping_sent_ = t;
    post_timer(deps_.timings.ping_wait, TimerKind::kWatchdog);
    return Step::kWait;
  }
  logging::log_warn(kLogTarget, "Live translation stream " + who() +
                                    " unresponsive (session=" + sid() + "), forcing reconnect");
  report("实时转写连接无响应，正在重连。");
  return Step::kBackoff;
}

// Drops the socket and raises the generation before waiting, so anything the old socket still
// queues is stale. Only this generation's back-off timer ends the wait; other timers are popped
// and discarded, and an abort returns false.
bool Runner::backoff() {
  socket_.reset();
  ++generation_;
  finishing_ = false;
  post_timer(backoff_delay(attempt_, deps_.timings), TimerKind::kBackoff);
  for (;;) {
    TimerNews timer;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->aborted || !state_->timers.empty(); });
    if (state_->aborted) return false;
    timer = state_->timers.front();
    state_->timers.pop_front();
    if (timer.generation == generation_ && timer.kind == TimerKind::kBackoff) break;
  }
  if (attempt_ != 0) {
    // A true result from `drain_stale_audio` ends the task instead of reconnecting.
    if (drain_stale_audio(*start_.channel)) return false;
    ++attempt_;
  } else {
    attempt_ = 1;
  }
  // Every sender gone and nothing left to send: nobody will end the stream.
  if (start_.channel->closed() && start_.channel->size() == 0) return false;
  return true;
}

void Runner::run() {
  std::weak_ptr<ConnectionTask::State> weak = state_;
  // The listener only sets the flag and wakes the loop; the task thread itself takes commands off
  // the channel.
  start_.channel->set_listener([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->commands = true;
      s->cv.notify_all();
    }
  });
  {
    std::lock_guard lock(state_->mu);
    state_->commands = true;  // whatever was queued before the task began
  }
  time_base_ms_ = start_.time_base_ms;
  attempt_ = 1;
  Step step = connect();
  for (;;) {
    if (step == Step::kBackoff) {
      if (!backoff()) break;
      step = connect();
      continue;
    }
    if (step == Step::kEnd) break;
    SocketNews socket;
    TimerNews timer;
    const Ready ready = wait(&socket, &timer);
    if (ready == Ready::kAbort) break;
    if (ready == Ready::kSocket) {
      step = on_socket(socket.event);
    } else if (ready == Ready::kTimer) {
      step = on_timer(timer.kind);
    } else {
      // One command per pick; the flag is set again while more are queued, because the listener
      // may not fire for items already waiting.
      std::optional<WsCommand> command = start_.channel->try_receive();
      if (start_.channel->size() > 0) {
        std::lock_guard lock(state_->mu);
        state_->commands = true;
      }
      if (command) {
        step = on_command(std::move(*command));
      } else if (start_.channel->closed()) {
        step = on_command(WsCommand{WsCommand::Kind::kVoiceEnd, {}});
      }
    }
  }
  // The listener is detached first so no callback fires during teardown, and closing the channel
  // tells its senders the stream is gone.
  start_.channel->set_listener(nullptr);
  start_.channel->close();
  socket_.reset();
  start_.protocol.reset();
}

}  // namespace

// 16 kHz 16-bit mono is 32000 bytes per second, doubled: 500 ms gives 500 × 32000 / 1000 × 2 =
// 32000 bytes.
size_t send_queue_bytes(std::chrono::milliseconds audio) {
  constexpr size_t kBytesPerSecond = 16000 * 2;
  return static_cast<size_t>(audio.count()) * kBytesPerSecond / 1000 * 2;
}

// Attempts 0 and 1 get `backoff_first`, and each later attempt doubles it, with the exponent
// capped at 5 (×32) and the result capped at `backoff_max`. A first delay of 500 ms gives 4000 ms
// at attempt 4.
std::chrono::milliseconds backoff_delay(uint32_t attempt, const ConnectionTimings& timings) {
  const uint32_t exponent = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::min(timings.backoff_first * (1 << exponent), timings.backoff_max);
}

void emit_stream_state(framework::App& app, AudioSource source, std::string_view state,
                       uint32_t epoch) {
  // "connecting" is not logged here because `connect` logs its own line with the attempt number;
  // every state is still emitted as an event.
  if (state != "connecting") {
    logging::log_info(kLogTarget,
                      "Live translation stream " + std::string(source_log_name(source)) + " now " +
                          std::string(state) + " (epoch " + std::to_string(epoch) + ")");
  }
  OrderedJson payload;
  payload["type"] = "streamState";
  payload["source"] = source_json_name(source);
  payload["state"] = state;
  payload["epoch"] = epoch;
  app.emit(kLiveEvent, payload);
}

// The state is shared by the handle, the thread and the callbacks; the callbacks hold only weak
// references, so they stop once the last owner lets go.
std::shared_ptr<ConnectionTask> start_connection_task(const ConnectionDeps& deps, TaskStart start) {
  auto state = std::make_shared<ConnectionTask::State>();
  auto task = std::make_shared<ConnectionTask>(state);
  auto owned = std::make_shared<TaskStart>(std::move(start));  // the thread's work is copyable
  if (deps.tasks != nullptr) deps.tasks->add(task);
  // The thread holds the handle: the tracking of `deps.tasks` lasts until the
  // task ends.
  deps.threads.spawn("live-provider", [deps, owned, state, task] {
    Runner(deps, std::move(*owned), state).run();
    // `ended` is set only after `run` has returned, so a true `wait_ended` means the runner's
    // socket and protocol have been released.
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->cv.notify_all();
  });
  return task;
}

// Sets `cancel` together with `aborted`, since the WebSocket open reads `cancel` without taking
// `mu`.
void ConnectionTask::abort() {
  std::lock_guard lock(state_->mu);
  state_->aborted = true;
  state_->cancel = true;
  state_->cv.notify_all();
}

// Returns false when the timeout passes before the task thread has finished.
bool ConnectionTask::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

}  // namespace kavro::live
