// feishu/session.cpp
#include "feishu/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/websocket_client.h"
#include "feishu/api.h"
#include "feishu/bot_lifecycle.h"
#include "feishu/bot_settings.h"
#include "store/unicode_space.h"

namespace kavro::feishu {
using logging::log_debug;
using logging::log_error;
using logging::log_info;
using logging::log_warn;
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kWsLog = "kavro_desk::feishu::ws";
// How long an ending connection waits for the peer to answer its close frame
// before the socket is dropped anyway.
constexpr std::chrono::seconds kCloseAnswerWait{2};
// The most frames (acknowledgements, pings) that wait to be sent.
constexpr size_t kOutboundFrames = 64;

enum class Outcome { kStopped, kFatal, kReconnect };
struct ServeOutcome {
  Outcome kind = Outcome::kReconnect;
  std::string message;  // kFatal
};

std::chrono::milliseconds until(const Clock& clock, SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now());
  return std::max(left, 0ms);
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string text_at(const Json& doc, const char* path) {
  Json::json_pointer ptr(path);
  if (!doc.contains(ptr)) return "";
  const Json& value = doc.at(ptr);
  return value.is_string() ? value.get<std::string>() : "";
}

bool names_bot(const Json& mention, std::string_view open_id) {
  if (!mention.is_object()) return false;
  auto id = mention.find("id");
  if (id == mention.end()) return false;
  if (id->is_string()) return id->get<std::string>() == open_id;
  return text_member(*id, "open_id") == open_id;
}

// One connection: from its dial until its outcome. Frames arrive on the
// socket's I/O thread, ticks and deadline checks on the timer runner; all
// under `mu_`. The socket is closed and dropped on the blocking pool, never on
// its own I/O thread, or, at the program's end, on the thread that ends the
// bot (FeishuHandle::close_connections). Registered with the bot's handle
// from the dial until it is destroyed.
class Serve : public std::enable_shared_from_this<Serve> {
 public:
  Serve(framework::App& app, const FeishuEnv& env, uint64_t generation, std::string open_id,
        ConnectConfig config, std::function<void(ServeOutcome)> done)
      : app_(app),
        env_(env),
        generation_(generation),
        open_id_(std::move(open_id)),
        config_(std::move(config)),
        period_(ping_period(config_.ping_interval)),
        silence_(silence_limit(period_)),
        done_(std::move(done)),
        cache_(env.clock) {}

  ~Serve() {
    if (registration_) env_.handle.remove_connection(*registration_);
  }

  // Dials and, on success, reports "online" and starts the timers. Blocks.
  void open() {
    std::weak_ptr<Serve> weak = weak_from_this();
    // Registered before `mu_` is taken (the handle's lock is its own): an end
    // that comes in between finds the connection not yet dialled.
    const std::optional<uint64_t> registration =
        env_.handle.add_connection(generation_, [weak](bool program_ending) {
          std::shared_ptr<Serve> self = weak.lock();
          if (!self) return;
          if (program_ending) {
            self->end_now();
          } else {
            self->end_stale();
          }
        });
    std::unique_lock lock(mu_);
    registration_ = registration;
    if (!registration_ || done_called_) return finish_locked({Outcome::kStopped, {}});
    WebSocketOpenError error;
    WebSocketOptions options;
    options.url = config_.url;
    // At most 64 frames wait to be written: when they are all taken, a data
    // frame goes unacknowledged and a ping ends the connection.
    options.max_queued_messages = kOutboundFrames;
    options.cancel = &ending_;
    options.thread_name = "feishu-ws";
    conn_ = WebSocketConnection::open(
        options,
        [weak](WebSocketEvent event) {
          if (auto self = weak.lock()) self->on_event(std::move(event));
        },
        &error);
    if (!conn_) {
      log_info(kWsLog, "[feishu-ws] dial failed: " + error.status.message());
      finish_locked({Outcome::kReconnect, {}});
      return;
    }
    keep_alive_ = shared_from_this();  // until the outcome is handed on
    deadline_ = env_.clock.steady_now() + silence_;
    schedule_tick(period_);
    schedule_deadline_check();
    // A stop during the endpoint request or the dial must not leave "online"
    // behind: the status changes only while the generation is still ours.
    if (!env_.handle.set_status_if_current(app_, generation_, FeishuState::kOnline, std::nullopt,
                                           std::nullopt)) {
      finish_locked({Outcome::kStopped, {}});
    }
  }

 private:
  bool stale() const { return env_.handle.generation() != generation_; }

  // The bot's generation has moved on (a stop, a new start): a dial under
  // way ends, and the connection closes as on any end, now rather than at
  // its next ping or frame.
  void end_stale() {
    ending_.store(true);
    std::weak_ptr<Serve> weak = weak_from_this();
    env_.blocking_runner(app_).post([weak] {
      if (std::shared_ptr<Serve> self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->finish_locked({Outcome::kStopped, {}});
      }
    });
  }

  // The program's end: a dial under way ends, and the socket is dropped
  // here, its I/O thread (and Asio's resolver thread with it) joined. No
  // close frame waits for the peer's answer: a peer that took the
  // connection and went silent would hold the quit for kCloseAnswerWait;
  // dropping the socket ends the connection on the peer's side at once.
  // A close already under way on the blocking pool stops waiting for its
  // answer too.
  void end_now() {
    ending_.store(true);
    std::unique_ptr<WebSocketConnection> conn;
    std::shared_ptr<Serve> kept;
    {
      std::lock_guard lock(mu_);  // a dial under way sees `ending_` within a moment
      done_called_ = true;
      program_ending_ = true;
      conn = std::move(conn_);
      kept = std::move(keep_alive_);
    }
    socket_ended_cv_.notify_all();
    conn.reset();
  }

  void schedule_tick(std::chrono::milliseconds delay) {
    std::weak_ptr<Serve> weak = weak_from_this();
    env_.timer_runner(app_).post_after(delay, [weak] {
      if (auto self = weak.lock()) self->on_tick();
    });
  }

  void schedule_deadline_check() {
    std::weak_ptr<Serve> weak = weak_from_this();
    env_.timer_runner(app_).post_after(until(env_.clock, deadline_), [weak] {
      if (auto self = weak.lock()) self->on_deadline();
    });
  }

  void on_tick() {
    std::lock_guard lock(mu_);
    if (done_called_) return;
    if (stale()) return finish_locked({Outcome::kStopped, {}});
    if (!push_locked(encode_frame(ping_frame(config_.service_id)))) {
      return finish_locked({Outcome::kReconnect, {}});
    }
    // A late tick spaces the next one a full period after itself.
    schedule_tick(period_);
  }

  void on_deadline() {
    std::lock_guard lock(mu_);
    if (done_called_) return;
    if (stale()) return finish_locked({Outcome::kStopped, {}});
    if (env_.clock.steady_now() < deadline_) return schedule_deadline_check();
    log_warn(kWsLog, "[feishu-ws] no inbound frame for " + std::to_string(silence_.count()) +
                         "s; reconnecting");
    finish_locked({Outcome::kReconnect, {}});
  }

  void on_event(WebSocketEvent event) {
    std::lock_guard lock(mu_);
    if (event.kind == WebSocketEvent::Kind::kClosed || event.kind == WebSocketEvent::Kind::kError) {
      socket_ended_ = true;
      socket_ended_cv_.notify_all();
    }
    if (done_called_) return;
    const bool was_stale = stale();
    switch (event.kind) {
      case WebSocketEvent::Kind::kBinary: {
        deadline_ = env_.clock.steady_now() + silence_;
        std::optional<std::string> fatal = handle_frame(
            event.data, cache_, [this](std::string frame) { return push_locked(std::move(frame)); },
            [this](std::string_view payload) { emit_event(payload); });
        if (fatal) return finish_locked({Outcome::kFatal, *fatal});
        break;
      }
      case WebSocketEvent::Kind::kClosed:
        return finish_locked({was_stale ? Outcome::kStopped : Outcome::kReconnect, {}});
      case WebSocketEvent::Kind::kError:
        log_info(kWsLog, "[feishu-ws] socket closed: " + event.data);
        return finish_locked({was_stale ? Outcome::kStopped : Outcome::kReconnect, {}});
      default:
        break;  // text, ping and pong neither count nor move the deadline
    }
    if (was_stale) finish_locked({Outcome::kStopped, {}});
  }

  bool push_locked(std::string frame) {
    return conn_ != nullptr && conn_->send_binary(std::move(frame)).ok();
  }

  void emit_event(std::string_view payload) {
    std::optional<Json> event = bot_event_payload(payload, open_id_);
    if (!event) return;
    app_.emit("bot-event", OrderedJson::parse(event->dump()));
  }

  // Ends the connection once: the socket is closed (queued frames go first)
  // and dropped on the blocking pool, then the loop hears the outcome.
  void finish_locked(ServeOutcome outcome) {
    if (done_called_) return;
    done_called_ = true;
    std::shared_ptr<Serve> self = shared_from_this();
    env_.blocking_runner(app_).post([self, outcome = std::move(outcome)]() mutable {
      std::unique_ptr<WebSocketConnection> conn;
      {
        std::lock_guard lock(self->mu_);
        conn = std::move(self->conn_);
        self->keep_alive_.reset();
      }
      if (conn) {
        // Queued frames and the close frame go out before the socket is
        // dropped: wait (bounded) for the peer's answer or the socket's end.
        if (conn->close(1000, "").ok()) {
          std::unique_lock lock(self->mu_);
          self->socket_ended_cv_.wait_for(lock, kCloseAnswerWait, [&self] {
            return self->socket_ended_ || self->program_ending_;
          });
        }
        conn.reset();
      }
      self->done_(std::move(outcome));
    });
  }

  framework::App& app_;
  const FeishuEnv& env_;
  const uint64_t generation_;
  const std::string open_id_;
  const ConnectConfig config_;
  const std::chrono::seconds period_;
  const std::chrono::seconds silence_;
  std::function<void(ServeOutcome)> done_;

  std::mutex mu_;  // guards everything below
  std::unique_ptr<WebSocketConnection> conn_;
  FragmentCache cache_;
  SteadyTime deadline_{};
  bool done_called_ = false;
  bool socket_ended_ = false;    // the socket's final event arrived
  bool program_ending_ = false;  // end_now() ran
  std::condition_variable socket_ended_cv_;
  std::shared_ptr<Serve> keep_alive_;     // set while serving
  std::optional<uint64_t> registration_;  // with the bot's handle; set once by open()
  std::atomic<bool> ending_{false};       // ends a dial under way
};

// The reconnect loop of one generation.
class SessionLoop : public std::enable_shared_from_this<SessionLoop> {
 public:
  SessionLoop(framework::App& app, const FeishuEnv& env, uint64_t generation)
      : app_(app), env_(env), generation_(generation) {}

  void start() {
    if (env_.handle.generation() != generation_) return;
    auto self = shared_from_this();
    env_.blocking_runner(app_).post([self] { self->attempt(); });
  }

 private:
  void set_status(FeishuState state, std::optional<std::string> error = std::nullopt) {
    env_.handle.set_status_if_current(app_, generation_, state, std::move(error), std::nullopt);
  }

  // Steps 2-8 up to the dial; runs on the blocking pool.
  void attempt() {
    if (env_.handle.generation() != generation_) return;
    // The switch and the App ID come from the file alone: with them read
    // through the secret store, a keyring that did not answer read as "not
    // enabled", and the bot went "disabled" without a word.
    FeishuConfig config = load_config_file(app_.paths()).value_or(FeishuConfig{});
    if (!config.enabled || store::trim_space(config.app_id).empty()) {
      return set_status(FeishuState::kDisabled);
    }
    set_status(attempted_ ? FeishuState::kReconnecting : FeishuState::kConnecting);
    attempted_ = true;
    Result<secrets::SecretStore*> store = env_.secret_store();
    Result<std::string> app_secret =
        store.ok() ? secret(**store) : Result<std::string>(store.status());
    if (!app_secret.ok()) {
      // A store that could not be reached is asked again: it ended the loop
      // for the rest of the run.
      if (secret_store_unreachable(app_secret.status())) {
        return start_once_secret_reads(app_, env_, generation_, app_secret.status());
      }
      return set_status(FeishuState::kError, app_secret.error());
    }
    FeishuApi api(env_.base_url, config.app_id, *app_secret);

    std::string open_id;
    if (Result<std::string> token = tenant_token(env_.handle, env_.clock, api); token.ok()) {
      open_id = api.bot_open_id(*token).value_or("");
    }

    Result<ConnectConfig> endpoint = api.pull_connect_config();
    if (!endpoint.ok()) {
      const std::string& text = endpoint.error();
      if (fatal_endpoint_code(text)) return on_outcome({Outcome::kFatal, text});
      return on_outcome({Outcome::kReconnect, {}});
    }
    auto self = shared_from_this();
    auto serve = std::make_shared<Serve>(
        app_, env_, generation_, open_id, std::move(*endpoint),
        [self](ServeOutcome outcome) { self->on_outcome(std::move(outcome)); });
    serve->open();
  }

  // The endpoint error's `code`, compared as a number: 514 and 403 are fatal
  // ("code=4031" is not 403).
  static bool fatal_endpoint_code(const std::string& text) {
    static constexpr std::string_view kMarker = "code=";
    size_t at = text.find(kMarker);
    if (at == std::string::npos) return false;
    size_t begin = at + kMarker.size();
    size_t end = text.find(',', begin);
    std::string_view code = std::string_view(text).substr(begin, end - begin);
    return code == "514" || code == "403";
  }

  void on_outcome(ServeOutcome outcome) {
    switch (outcome.kind) {
      case Outcome::kStopped:
        return;
      case Outcome::kFatal:
        return set_status(FeishuState::kError, std::move(outcome.message));
      case Outcome::kReconnect:
        break;
    }
    if (env_.handle.generation() != generation_) return;
    set_status(FeishuState::kReconnecting);
    std::chrono::seconds wait = backoff_wait(env_.clock, backoff_);
    backoff_ = std::min(backoff_ * 2, 32);
    auto self = shared_from_this();
    env_.timer_runner(app_).post_after(wait, [self] { self->start(); });
  }

  framework::App& app_;
  const FeishuEnv& env_;
  const uint64_t generation_;
  // Touched only by one step at a time (attempt, then outcome, then the wait).
  int backoff_ = 1;
  bool attempted_ = false;
};

}  // namespace

Result<secrets::SecretStore*> FeishuEnv::secret_store() const {
  secrets::SecretStore* store = secrets ? secrets() : nullptr;
  if (store == nullptr) return Unavailable("the secret store is not open");
  return store;
}

std::chrono::seconds ping_period(uint64_t ping_interval) {
  return std::chrono::seconds(std::clamp<uint64_t>(ping_interval, 5, 300));
}

std::chrono::seconds silence_limit(std::chrono::seconds period) {
  // Not a fixed 90 s: a quiet connection hears only the answers to its pings,
  // one each period (up to 300 s). With 90 s, a period of 90 s or more would
  // end every connection before its first answer and reconnect forever, and
  // any period over 40 s would reconnect on a single late answer.
  return std::max(std::chrono::seconds(90), 2 * period + std::chrono::seconds(10));
}

std::chrono::seconds backoff_wait(const Clock& clock, int backoff_seconds) {
  auto since_epoch = clock.wall_now().time_since_epoch();
  int64_t nanos = 0;
  if (since_epoch.count() >= 0) {
    nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  }
  return std::chrono::seconds(1 + nanos % std::max(backoff_seconds, 1));
}

std::optional<Json> bot_event_payload(std::string_view payload, std::string_view bot_open_id) {
  Result<Json> parsed_payload = parse_json(payload);
  if (!parsed_payload.ok()) {
    log_warn(kWsLog, "[feishu-ws] event payload is not JSON: " + parsed_payload.error());
    return std::nullopt;
  }
  const Json& doc = *parsed_payload;
  std::string type = text_at(doc, "/header/event_type");
  if (type != "im.message.receive_v1") {
    log_debug(kWsLog, "[feishu-ws] ignoring event type " + type);
    return std::nullopt;
  }
  Json message = doc.contains(Json::json_pointer("/event/message"))
                     ? doc.at(Json::json_pointer("/event/message"))
                     : Json();
  Json sender = doc.contains(Json::json_pointer("/event/sender"))
                    ? doc.at(Json::json_pointer("/event/sender"))
                    : Json();
  std::string text;
  if (std::string content = text_member(message, "content");
      message.is_object() && message.contains("content") && message["content"].is_string()) {
    if (Result<Json> parsed = parse_json(content); parsed.ok()) text = text_member(*parsed, "text");
  }
  Json mentions = Json::array();
  if (message.is_object() && message.contains("mentions") && message["mentions"].is_array()) {
    mentions = message["mentions"];
  }
  bool mentioned = false;
  if (bot_open_id.empty()) {
    mentioned = !mentions.empty();
  } else {
    for (const Json& mention : mentions) mentioned = mentioned || names_bot(mention, bot_open_id);
  }
  return Json{{"channel", "feishu"},
              {"eventId", text_at(doc, "/header/event_id")},
              {"eventType", type},
              {"messageId", text_member(message, "message_id")},
              {"chatId", text_member(message, "chat_id")},
              {"chatType", text_member(message, "chat_type")},
              {"messageType", text_member(message, "message_type")},
              {"senderId", text_at(sender, "/sender_id/open_id")},
              {"senderType", text_member(sender, "sender_type")},
              {"text", text},
              {"mentions", mentions},
              {"mentionedBot", mentioned}};
}

std::optional<std::string> handle_frame(std::string_view bytes, FragmentCache& cache,
                                        const std::function<bool(std::string)>& push,
                                        const std::function<void(std::string_view)>& emit) {
  Result<PbbFrame> decoded = decode_frame(bytes);
  if (!decoded.ok()) {
    log_warn(kWsLog, "[feishu-ws] undecodable frame dropped: " + decoded.error());
    return std::nullopt;
  }
  const PbbFrame& frame = *decoded;
  if (std::optional<std::string_view> status = frame.header("handshake-status");
      status && *status != "0") {
    std::optional<std::string_view> msg = frame.header("handshake-msg");
    return "Feishu handshake failed: " + std::string(msg ? *msg : "handshake rejected") +
           " (status " + std::string(*status) + ")";
  }
  if (frame.method != 1) return std::nullopt;
  if (!push(encode_frame(ack_frame(frame)))) return std::nullopt;
  std::optional<std::string_view> type = frame.header("type");
  if (!type || *type != "event") return std::nullopt;
  std::string message_id(frame.header("message_id").value_or(""));
  uint64_t sum = 1, seq = 0;
  if (auto text = frame.header("sum")) sum = parse_header_number(*text).value_or(1);
  if (auto text = frame.header("seq")) seq = parse_header_number(*text).value_or(0);
  std::optional<std::string> complete = cache.push(message_id, sum, seq, frame.payload);
  // Swept on every push so that unfinished assemblies never pile up.
  cache.sweep(std::chrono::seconds(300));
  if (complete) emit(*complete);
  return std::nullopt;
}

void launch_session(framework::App& app, const FeishuEnv& env, uint64_t generation) {
  std::make_shared<SessionLoop>(app, env, generation)->start();
}

}  // namespace kavro::feishu
