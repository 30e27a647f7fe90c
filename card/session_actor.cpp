// card/session_actor.cpp
// Login, first queries, the running loop and its requests. File listing and
// downloads are in card/session_files.cpp, live audio in card/session_live.cpp.
#include "card/session_actor.h"

#include <algorithm>

#include "framework/app.h"

namespace kavro::card {
namespace {

// Reported when both login attempts pass without an answer, or when the notification stream ends
// during login.
constexpr char kLoginFailed[] =
    "鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）/ authentication failed: "
    "check the manufacturer code";
// The first queries, asked in this order. query_index_ points at the one being waited on; past the
// end means they are done.
constexpr const char* kQueryKeys[] = {"version", "battery", "memory"};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

SessionActor::SessionActor(CardContext context, std::shared_ptr<BlePeripheral> peripheral,
                           std::shared_ptr<SessionShared> shared, std::string code,
                           uint8_t protocol_version, std::weak_ptr<SessionInbox> inbox)
    : context_(context),
      peripheral_(std::move(peripheral)),
      shared_(std::move(shared)),
      code_(std::move(code)),
      protocol_version_(protocol_version),
      inbox_(std::move(inbox)) {
  last_level_ = now();
}

// The handler is registered before the login is written, so the card's answer cannot arrive
// unhandled. It holds the inbox weakly and ignores notifications once the inbox is gone; a nullopt
// value means the stream ended.
void SessionActor::start() {
  std::weak_ptr<SessionInbox> weak = inbox_;
  Status subscribed = peripheral_->set_notification_handler(
      kNotifyCharacteristicUuid, [weak](std::optional<Bytes> value) {
        std::shared_ptr<SessionInbox> inbox = weak.lock();
        if (!inbox) return;
        if (value) {
          inbox->post(message::Notification{std::move(*value)});
        } else {
          inbox->post(message::StreamEnded{});
        }
      });
  if (!subscribed.ok()) return fail("subscribe failed: " + subscribed.message());
  if (code_.empty()) return fail(kCodeNotSet);
  write_login();
}

// Once ended, every message is ignored, and a command it carries is destroyed with it, so its
// reply counts as dropped. The file-list deadline has no timer of its own and is checked only as
// messages arrive. With the defaults and a silent card, the 2000 ms tick can make the 8000 ms
// timeout land up to about 2 s late.
void SessionActor::handle(SessionMessage msg) {
  if (phase_ == Phase::kEnded) return;
  if (phase_ == Phase::kRunning) check_file_list_deadline();
  std::visit(Overloaded{
                 [&](message::Notification& n) {
                   switch (phase_) {
                     case Phase::kLogin:
                       return on_login_notification(n.value);
                     case Phase::kQueries:
                       return on_query_notification(n.value);
                     default:
                       return handle_notification(n.value);
                   }
                 },
                 [&](message::StreamEnded&) {
                   stream_ended_ = true;
                   switch (phase_) {
                     case Phase::kLogin:
                       // The stream is gone: every further attempt ends at once.
                       if (login_attempt_ < 2) write_login();
                       // write_login() counts the attempt but writes nothing once the stream has
                       // ended, so the phase is still kLogin here and the session fails.
                       if (phase_ == Phase::kLogin) fail(kLoginFailed);
                       return;
                     // The unanswered query is skipped. With the stream gone, next_query() writes
                     // nothing more and enters running, which then ends the session.
                     case Phase::kQueries:
                       ++query_index_;
                       return next_query();
                     default:
                       return end_session();
                   }
                 },
                 [&](message::Command& c) {
                   // Commands that arrive before running, or while a request() is in flight, wait
                   // in deferred_ in arrival order. enter_running() and each finished request
                   // drain them.
                   if (phase_ != Phase::kRunning || busy_) {
                     deferred_.push_back(std::move(c.command));
                   } else {
                     handle_command(std::move(c.command));
                   }
                 },
                 [&](message::Tick&) {
                   // A failed is_connected() call ends the session just as a false answer does;
                   // only a live link re-arms the tick.
                   Result<bool> connected = peripheral_->is_connected();
                   if (connected.ok() && *connected) return arm_tick();
                   end_session();
                 },
                 [&](message::Timer& t) {
                   // A generation that no longer matches means the timer was re-armed or cancelled
                   // after it was posted.
                   if (t.kind < 0 || t.kind > 1 || t.generation != timer_generation_[t.kind])
                     return;
                   // pending_ is moved out before on_timeout runs, so a request started from
                   // within that callback is not overwritten. A plain Request has no on_timeout
                   // and never times out: it waits for its answer or for a newer request.
                   if (t.kind == kRequestTimer) {
                     if (!pending_ || !pending_->on_timeout) return;
                     PendingRequest timed_out = std::move(*pending_);
                     pending_.reset();
                     return timed_out.on_timeout();
                   }
                   // One retry: with the default 3000 ms, attempt 1 times out at 3 s, attempt 2
                   // times out at 6 s, and the session fails.
                   if (phase_ == Phase::kLogin) {
                     if (login_attempt_ < 2) return write_login();
                     return fail(kLoginFailed);
                   }
                   if (phase_ == Phase::kQueries) {
                     ++query_index_;
                     next_query();
                   }
                 },
                 [&](message::HandleDropped&) { end_session(); },
             },
             msg);
}

// ---- Login and first queries ----

void SessionActor::write_login() {
  // The attempt is counted and any earlier phase timer is voided even when nothing is written,
  // which is what lets StreamEnded fail the login at once.
  ++login_attempt_;
  ++timer_generation_[kPhaseTimer];
  if (stream_ended_) return;
  Status written = ble_write(auth_frame(protocol_version_, code_));
  if (!written.ok()) return fail(written.message());
  arm(kPhaseTimer, context_.timings.login_attempt);
}

void SessionActor::on_login_notification(const Bytes& value) {
  if (!is_login_answer(value)) return;  // stray notifications do not end the attempt
  ++timer_generation_[kPhaseTimer];
  phase_ = Phase::kQueries;
  query_index_ = 0;
  next_query();
}

// Skips each query whose write fails, and skips all of them once the stream has ended. The short
// query_wait is the timer armed, while query_deadline bounds how long other notifications can keep
// extending it.
void SessionActor::next_query() {
  ++timer_generation_[kPhaseTimer];
  while (query_index_ < std::size(kQueryKeys)) {
    if (!stream_ended_) {
      Status written = ble_write(control_frame(kQueryKeys[query_index_]));
      if (written.ok()) {
        query_deadline_ = now() + context_.timings.query_deadline;
        arm(kPhaseTimer, context_.timings.query_wait);
        return;
      }
    }
    ++query_index_;
  }
  enter_running();
}

void SessionActor::on_query_notification(const Bytes& value) {
  // A stream header goes to live audio here too, not to the control-frame
  // routing that would drop it: a card already streaming when it connects
  // keeps the live audio of its first second instead of losing it.
  std::optional<ControlResponse> response;
  if (!is_stream_header(value)) response = parse_control_response(value);
  if (!response) {
    handle_notification(value);
  } else if (response->key == kQueryKeys[query_index_]) {
    apply_to_shared(*response);
    ++query_index_;
    return next_query();
  } else {
    route_control_response(value, *response);
  }
  if (phase_ != Phase::kQueries) return;
  // Unrelated notifications re-arm the 500 ms wait. The first one arriving 1500 ms or more after
  // the write skips the query, so a chatty card cannot hold a query open much past its deadline.
  if (now() >= query_deadline_) {
    ++query_index_;
    return next_query();
  }
  arm(kPhaseTimer, context_.timings.query_wait);
}

// Written under the session lock so readers see a whole update; a missing number field becomes 0.
void SessionActor::apply_to_shared(const ControlResponse& r) {
  std::lock_guard lock(shared_->mu);
  SharedSession& s = shared_->session;
  if (r.key == "version") {
    s.device.software_version = r.text(2);
    s.device.hardware_version = r.text(3);
  } else if (r.key == "battery") {
    s.battery = Battery{r.number(2).value_or(0), r.number(3).value_or(0), r.number(4).value_or(0)};
  } else if (r.key == "memory") {
    s.memory = CardMemory{r.number(2).value_or(0), r.number(3).value_or(0)};
  }
}

// The device is copied under the lock and emitted outside it. If the stream had already ended,
// listeners still get connected=true just before the session ends.
void SessionActor::enter_running() {
  phase_ = Phase::kRunning;
  CardDeviceInfo device;
  {
    std::lock_guard lock(shared_->mu);
    device = shared_->session.device;
  }
  emit(Json{{"type", "connection"}, {"connected", true}, {"device", Json(to_json(device))}});
  if (stream_ended_) return end_session();
  arm_tick();
  drain_deferred();
}

// ---- Ends ----

void SessionActor::drop_state() {
  pending_.reset();
  list_wait_.reset();
  transfer_.reset();
  deferred_.clear();
  live_decoder_.reset();
  ++timer_generation_[kPhaseTimer];
  ++timer_generation_[kRequestTimer];
}

void SessionActor::end_session() {
  phase_ = Phase::kEnded;
  {
    std::lock_guard lock(shared_->mu);
    shared_->session.connected = false;
    shared_->session.transfer.reset();
  }
  emit(Json{{"type", "connection"}, {"connected", false}, {"reason", "session closed"}});
  drop_state();
  (void)peripheral_->disconnect();
  shared_->closed.store(true, std::memory_order_release);  // last: the manager may reuse the card
}

// Works like end_session(), but reports text both as the reason and as an error event, and leaves
// the shared transfer in place.
void SessionActor::fail(const std::string& text) {
  phase_ = Phase::kEnded;
  {
    std::lock_guard lock(shared_->mu);
    shared_->session.connected = false;
  }
  emit(Json{{"type", "connection"}, {"connected", false}, {"reason", text}});
  emit(Json{{"type", "error"}, {"message", text}});
  drop_state();
  (void)peripheral_->disconnect();
  shared_->closed.store(true, std::memory_order_release);  // last: the manager may reuse the card
}

// ---- Running loop ----

void SessionActor::check_file_list_deadline() {
  if (!list_wait_ || now() < list_wait_->deadline) return;
  FileListWait wait = std::move(*list_wait_);
  list_wait_.reset();
  const std::string text = "文件列表获取超时 / file list timed out";
  wait.reply.set_value(Error(text));
  emit(Json{{"type", "error"}, {"message", text}});
}

void SessionActor::handle_notification(const Bytes& value) {
  // Routing order: stream headers of at least 12 bytes go to the audio reassembler, and login
  // answers are ignored. Data without the "*DEV#" prefix goes to the running transfer, else to the
  // awaited file list, else to audio. Only "*DEV#" frames are parsed as control answers, and
  // unparseable ones are dropped.
  if (value.size() >= 12 && is_stream_header(value)) {
    if (std::optional<Bytes> chunk = reassembler_.feed(value)) handle_audio_frame(*chunk);
    return;
  }
  if (is_login_answer(value)) return;
  if (value.size() < 5 || !starts_with(value, "*DEV#")) {
    if (transfer_) return handle_file_packet(value);
    if (list_wait_) return handle_file_list_data(value);
    if (std::optional<Bytes> chunk = reassembler_.feed(value)) handle_audio_frame(*chunk);
    return;
  }
  if (std::optional<ControlResponse> r = parse_control_response(value)) {
    route_control_response(value, *r);
  }
}

void SessionActor::route_control_response(const Bytes& raw, const ControlResponse& r) {
  // File-list answers go to the list handler raw and return here, so they never resolve a pending
  // request.
  if (r.key == "list" || r.key == "flist") return handle_file_list_data(raw);
  if (r.key == "record") {
    apply_record_answer(r);
  } else if (r.key == "filecmd") {
    // A missing status counts as failure.
    const int64_t status = r.number(2).value_or(1);
    if (transfer_) {
      ActiveTransfer t = std::move(*transfer_);
      transfer_.reset();
      if (status != 0) {
        finish_transfer(std::move(t),
                        "transfer failed on device (status " + std::to_string(status) + ")");
      } else if (t.file.size >= 1 && static_cast<int64_t>(t.buffer.size()) < t.file.size) {
        // The card says done before the announced size arrived: keep the bytes, but
        // a partial file is not a finished download.
        const std::string text = "transfer incomplete: " + std::to_string(t.buffer.size()) +
                                 " of " + std::to_string(t.file.size) + " bytes";
        finish_transfer(std::move(t), text, /*keep_opus=*/true);
      } else {
        finish_transfer(std::move(t), std::nullopt);
      }
    }
  }
  resolve_pending(r);
}

void SessionActor::resolve_pending(const ControlResponse& r) {
  // An "error" answer resolves whatever is pending. For example, with "record" pending, an error
  // frame reaches the record request's on_answer. The generation bump cancels its timeout.
  if (!pending_ || (r.key != pending_->kind && r.key != "error")) return;
  PendingRequest answered = std::move(*pending_);
  pending_.reset();
  ++timer_generation_[kRequestTimer];
  answered.on_answer(r);
}

void SessionActor::apply_record_answer(const ControlResponse& r) {
  std::optional<RecordStateUpdate> u = parse_record_response(r);
  if (!u) return;
  CardRecordingState state;
  state.status = u->status;
  if (u->mode) {
    static constexpr const char* kModes[] = {"meeting", "call", "media"};
    state.mode = kModes[static_cast<int>(*u->mode)];
  }
  state.duration_ms = u->duration_ms;
  state.file_sn = u->file_sn;
  state.file_name = u->file_name;
  if (u->stream) {
    state.sample_rate_hz = u->stream->sample_rate_hz;
    state.channels = u->stream->channels;
    // A frame size of 0 is taken as 1. The decoder is rebuilt only when the frame size changes or
    // none exists; a failed create leaves any earlier decoder and its frame size in place.
    const size_t frame = std::max<size_t>(1, u->stream->frame_size);
    if (frame != live_frame_size_ || !live_decoder_) {
      Result<CardOpusDecoder> decoder = CardOpusDecoder::create(u->stream->channels >= 2, frame);
      if (decoder.ok()) {
        live_decoder_.emplace(std::move(decoder).value());
        live_frame_size_ = frame;
      } else {
        emit(Json{{"type", "error"}, {"message", "opus decoder init failed: " + decoder.error()}});
      }
    }
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->session.recording = state;
  }
  emit(Json{{"type", "recording"}, {"recording", Json(to_json(state))}});
}

void SessionActor::handle_command(ActorCommand command) {
  std::visit(
      Overloaded{
          [&](command::Request& c) {
            // A Request replaces whatever is pending. For an earlier Request, on_dropped does
            // nothing, and its reply is dropped as its callbacks are destroyed. A Request never
            // sets busy_, so later commands run at once and may replace it in turn.
            if (pending_) pending_->on_dropped();
            // Reply is move-only, while PendingRequest holds copyable std::function callbacks, so
            // the reply is shared.
            auto reply = std::make_shared<Reply<Result<ControlResponse>>>(std::move(c.reply));
            pending_ = PendingRequest{
                c.kind, [reply](ControlResponse r) { reply->set_value(std::move(r)); }, [] {}, {}};
            ++timer_generation_[kRequestTimer];
            Status written = ble_write(c.frame);
            if (!written.ok()) {
              pending_.reset();
              reply->set_value(written);
            }
          },
          [&](command::ListFiles& c) {
            list_wait_.reset();  // an earlier caller sees its reply dropped
            list_wait_.emplace(FileListWait{});
            list_wait_->deadline = now() + context_.timings.file_list_deadline;
            list_wait_->reply = std::move(c.reply);
            Status written = ble_write(control_frame("getlist"));
            if (!written.ok()) {
              list_wait_->reply.set_value(written);
              list_wait_.reset();
            }
          },
          [&](command::Download& c) { start_download(std::move(c)); },
          [&](command::CancelDownload& c) { cancel_download(std::move(c)); },
          [&](command::StartRecording& c) { request_record(1, c.mode, std::move(c.reply)); },
          [&](command::StopRecording& c) { request_record(0, current_mode(), std::move(c.reply)); },
          [&](command::PauseOrResume& c) {
            request_record(c.pause ? 2 : 3, current_mode(), std::move(c.reply));
          },
          [&](command::Mark& c) {
            // The mark event is emitted whether or not the card accepted it; a missing status
            // counts as success.
            auto reply = std::make_shared<Reply<Status>>(std::move(c.reply));
            request("recmark", control_frame("recmark"), [this, reply](Result<ControlResponse> r) {
              Status result;
              if (!r.ok()) {
                result = r.status();
              } else if (std::optional<int64_t> n = r->number(2); n && *n != 0) {
                result = Error("device rejected mark (status " + std::to_string(*n) + ")");
              }
              emit(Json{{"type", "mark"}});
              reply->set_value(result);
            });
          },
      },
      command);
}

// Stops as soon as a command makes the actor busy again; the remaining commands wait for that
// request to finish.
void SessionActor::drain_deferred() {
  while (phase_ == Phase::kRunning && !busy_ && !deferred_.empty()) {
    ActorCommand next = std::move(deferred_.front());
    deferred_.pop_front();
    handle_command(std::move(next));
  }
}

// One request() is in flight at a time, and busy_ holds further commands in deferred_ until finish
// runs. finish clears busy_, hands the result on and drains deferred commands, so the next command
// starts from within the answer's handling. A replaced request fails with "<kind> request
// interrupted", and a silent one with "<kind> request timed out".
void SessionActor::request(std::string kind, Bytes frame,
                           std::function<void(Result<ControlResponse>)> done) {
  busy_ = true;
  auto finish = [this, done](Result<ControlResponse> r) {
    busy_ = false;
    done(std::move(r));
    drain_deferred();
  };
  if (pending_) pending_->on_dropped();
  pending_ =
      PendingRequest{kind, finish, [finish, kind] { finish(Error(kind + " request interrupted")); },
                     [finish, kind] { finish(Error(kind + " request timed out")); }};
  // The write characteristic is checked again before each request; without it the request fails at
  // once.
  Result<std::vector<std::string>> chars = peripheral_->characteristics();
  if (!chars.ok() ||
      std::find(chars->begin(), chars->end(), kWriteCharacteristicUuid) == chars->end()) {
    pending_.reset();
    return finish(Error("device write characteristic missing"));
  }
  Status written = ble_write(frame);
  if (!written.ok()) {
    pending_.reset();
    return finish(written);
  }
  arm(kRequestTimer, context_.timings.request_timeout);
}

void SessionActor::request_record(int op, int mode, Reply<Result<RecordStateUpdate>> promise) {
  auto reply = std::make_shared<Reply<Result<RecordStateUpdate>>>(std::move(promise));
  request("record", record_frame(op, mode, 1), [reply](Result<ControlResponse> r) {
    if (!r.ok()) return reply->set_value(r.status());
    std::optional<RecordStateUpdate> update = parse_record_response(*r);
    if (!update) return reply->set_value(Error("malformed record response"));
    reply->set_value(std::move(*update));
  });
}

// Maps the last known mode name back to its record mode number; no state or an unknown name gives
// 0.
int SessionActor::current_mode() {
  std::lock_guard lock(shared_->mu);
  const auto& rec = shared_->session.recording;
  if (rec && rec->mode == "media") return 2;
  if (rec && rec->mode == "call") return 1;
  return 0;
}

// ---- Helpers ----

Status SessionActor::ble_write(const Bytes& frame) {
  Status s = peripheral_->write_without_response(kWriteCharacteristicUuid, frame);
  if (!s.ok()) return Error("BLE write failed: " + s.message());
  return Status::Ok();
}

void SessionActor::emit(Json payload) { context_.app.emit(kCardEvent, OrderedJson(payload)); }

// Bumping the generation voids any earlier timer of this kind, so at most one of each kind is
// live. The timer holds the inbox weakly and posts nothing once the inbox is gone.
void SessionActor::arm(TimerKind kind, std::chrono::milliseconds delay) {
  const uint64_t generation = ++timer_generation_[kind];
  std::weak_ptr<SessionInbox> weak = inbox_;
  context_.timers.post_after(delay, [weak, kind, generation] {
    if (std::shared_ptr<SessionInbox> inbox = weak.lock()) {
      inbox->post(message::Timer{kind, generation});
    }
  });
}

// A Tick has no generation and cannot be cancelled, but once the session has ended handle()
// ignores it.
void SessionActor::arm_tick() {
  std::weak_ptr<SessionInbox> weak = inbox_;
  context_.timers.post_after(context_.timings.tick, [weak] {
    if (std::shared_ptr<SessionInbox> inbox = weak.lock()) inbox->post(message::Tick{});
  });
}

}  // namespace kavro::card
