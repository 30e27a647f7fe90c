// base/websocket_client.cpp
// The only translation unit of the client that includes Beast's WebSocket and
// SSL headers. One io_context and thread per connection; a reader coroutine
// and a writer coroutine run on it until the socket ends.
#include "base/websocket_client.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_cancel.h"
#include "base/thread_name.h"
#include "base/tls_trust.h"
#include "base/url.h"

namespace kavro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Outgoing {
  enum class Kind { kText, kBinary, kPing, kClose } kind;
  std::string data;
  uint16_t code = 0;
  bool droppable = false;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// How often a blocked opening looks at its cancel flags.
constexpr std::chrono::milliseconds kCancelPoll{50};

// Shared by both stream types: the queue and the event delivery.
class ConnectionBase : public WebSocketConnection {
 public:
  ConnectionBase(WebSocketEventHandler handler, const WebSocketOptions& options)
      : handler_(std::move(handler)),
        wake_(io_, SteadyTime::max()),
        max_queued_bytes_(options.max_queued_bytes),
        max_queued_messages_(options.max_queued_messages),
        stall_limit_(options.stall_limit) {}

  Status send_text(std::string text) override {
    return enqueue({Outgoing::Kind::kText, std::move(text)});
  }
  Status send_binary(std::string bytes) override {
    return enqueue({Outgoing::Kind::kBinary, std::move(bytes)});
  }
  Status send_text_droppable(std::string text) override {
    return enqueue({Outgoing::Kind::kText, std::move(text), 0, true});
  }
  Status send_binary_droppable(std::string bytes) override {
    return enqueue({Outgoing::Kind::kBinary, std::move(bytes), 0, true});
  }
  uint64_t dropped_frames() const override {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  Status ping(std::string payload) override {
    return enqueue({Outgoing::Kind::kPing, std::move(payload)});
  }
  Status close(uint16_t code, std::string reason) override {
    return enqueue({Outgoing::Kind::kClose, std::move(reason), code});
  }
  bool wait_ended(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  const std::vector<std::pair<std::string, std::string>>& response_headers() const override {
    return response_headers_;
  }

 protected:
  Status enqueue(Outgoing item) {
    const SteadyTime now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (ended_) return Unavailable("WebSocket connection is closed");
      const bool message =
          item.kind == Outgoing::Kind::kText || item.kind == Outgoing::Kind::kBinary;
      if (message) {
        const size_t size = item.data.size();
        if (!fits(size) && stalled(now)) drop_oldest(size);
        if (!fits(size)) return Unavailable("WebSocket send queue is full");
        queued_bytes_ += size;
        ++queued_messages_;
      }
      // The stall clock starts when an idle writer gets work.
      if (queue_.empty() && !writing_) progress_ = now;
      queue_.push_back(std::move(item));
    }
    asio::post(io_, [this] { wake_.cancel(); });
    return Status::Ok();
  }
  // The writer takes the next frame; it stays "writing" until wrote().
  std::optional<Outgoing> next_outgoing() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    Outgoing item = std::move(queue_.front());
    queue_.pop_front();
    if (item.kind == Outgoing::Kind::kText || item.kind == Outgoing::Kind::kBinary) {
      queued_bytes_ -= item.data.size();
      --queued_messages_;
    }
    writing_ = true;
    return item;
  }
  // A write finished: the connection made progress.
  void wrote() {
    std::lock_guard lock(mu_);
    writing_ = false;
    progress_ = std::chrono::steady_clock::now();
  }
  // Delivers an event unless the connection is being destroyed. The final
  // event (kClosed or kError) is delivered once.
  void emit(WebSocketEvent event) {
    bool final =
        event.kind == WebSocketEvent::Kind::kClosed || event.kind == WebSocketEvent::Kind::kError;
    if (final) {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      ended_cv_.notify_all();
    }
    if (!stopping_) handler_(std::move(event));
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Asio's resolver starts its own thread from this one, and so takes its name.
  void start_thread(const std::string& name) {
    guard_.emplace(io_.get_executor());
    thread_ = start_named_thread(name, [this] { io_.run(); });
  }
  // Lets the thread end once the coroutines have.
  void release_thread() {
    asio::post(io_, [this] { guard_.reset(); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context io_;
  WebSocketEventHandler handler_;
  asio::steady_timer wake_;  // cancelled when the queue gets an item or the socket ends
  std::thread thread_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::atomic<bool> stopping_{false};
  std::vector<std::pair<std::string, std::string>> response_headers_;

 private:
  // Under mu_. A message fits when the queue keeps its bounds with it, or,
  // for the bound in bytes, when it is the only one waiting.
  bool fits(size_t size) const {
    if (max_queued_messages_ > 0 && queued_messages_ >= max_queued_messages_) return false;
    return queued_bytes_ == 0 || queued_bytes_ + size <= max_queued_bytes_;
  }
  // Under mu_: frames wait (or one is being written) and no write finished
  // for stall_limit.
  bool stalled(SteadyTime now) const {
    return (writing_ || !queue_.empty()) && now - progress_ >= stall_limit_;
  }
  // Under mu_: drops droppable frames, oldest first, until `size` fits.
  void drop_oldest(size_t size) {
    for (auto it = queue_.begin(); it != queue_.end() && !fits(size);) {
      if (!it->droppable) {
        ++it;
        continue;
      }
      queued_bytes_ -= it->data.size();
      --queued_messages_;
      it = queue_.erase(it);
      ++dropped_;
    }
  }

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable ended_cv_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;     // of the text and binary frames in queue_
  size_t queued_messages_ = 0;  // the text and binary frames in queue_
  const size_t max_queued_bytes_;
  const size_t max_queued_messages_;
  const std::chrono::milliseconds stall_limit_;
  bool writing_ = false;
  SteadyTime progress_{};
  uint64_t dropped_ = 0;
  bool ended_ = false;
};

template <typename Stream>
class Connection final : public ConnectionBase {
 public:
  template <typename... Args>
  Connection(WebSocketEventHandler handler, const WebSocketOptions& options, Args&&... args)
      : ConnectionBase(std::move(handler), options), ws_(io_, std::forward<Args>(args)...) {}

  ~Connection() override {
    // Beast's own timers may still be pending: stop the loop rather than wait
    // for them; the pending handlers are destroyed with the io_context.
    stopping_ = true;
    io_.stop();
    join();
  }

  // Runs the whole opening on the connection's thread; blocks the caller
  // until it ends or is cancelled.
  bool open(const WebSocketUrl& url, const WebSocketOptions& options, WebSocketOpenError* error) {
    auto done = std::make_shared<std::promise<WebSocketOpenError>>();
    std::future<WebSocketOpenError> opened = done->get_future();
    asio::co_spawn(io_, do_open(url, options), [done](std::exception_ptr ex, WebSocketOpenError r) {
      if (ex) r.status = Error("WebSocket open failed");
      done->set_value(std::move(r));
    });
    start_thread(options.thread_name);
    // The caller's thread waits in short steps so that a cancel ends the
    // wait at once rather than at open_timeout: a peer that takes the
    // connection and never answers the upgrade would otherwise hold a
    // stopping program for the whole limit.
    while (opened.wait_for(kCancelPoll) != std::future_status::ready) {
      if ((options.cancel != nullptr && options.cancel->load()) || thread_cancel_requested()) {
        // The opening's handlers are dropped with the stopped loop.
        stopping_ = true;
        io_.stop();
        join();
        if (error) *error = {Cancelled("WebSocket opening cancelled"), std::nullopt};
        return false;
      }
    }
    WebSocketOpenError result = opened.get();
    if (!result.status.ok()) {
      if (error) *error = std::move(result);
      release_thread();
      return false;
    }
    asio::co_spawn(io_, read_loop(), asio::detached);
    asio::co_spawn(io_, write_loop(), asio::detached);
    release_thread();
    return true;
  }

 private:
  asio::awaitable<WebSocketOpenError> do_open(WebSocketUrl url, WebSocketOptions options) {
    const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;
    const auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
    const auto fail = [&](const std::string& what, const error_code& ec) {
      std::string text = timed_out() ? "WebSocket opening timed out" : what + ": " + ec.message();
      return WebSocketOpenError{Unavailable(text), std::nullopt};
    };
    error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp::resolver resolver(io_);
    tcp_layer.expires_at(deadline);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("cannot resolve " + url.host, ec);
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("cannot connect to " + url.host + ":" + url.port, ec);
    // Live audio and events go out in small frames that must not wait for the
    // peer's acknowledgement of the one before (Nagle's algorithm). Without
    // it the connection still works, only later.
    error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);
    if constexpr (!std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>) {
      // TLS: SNI for a host name, and the name or address checked against the certificate.
      auto& tls = ws_.next_layer();
      error_code addr_ec;
      asio::ip::make_address(url.host, addr_ec);
      if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        co_return WebSocketOpenError{Error("cannot set TLS server name"), std::nullopt};
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      co_await tls.async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("TLS handshake with " + url.host + " failed", ec);
    }
    tcp_layer.expires_never();
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) co_return fail("", ec);
    websocket::stream_base::timeout timeouts{remaining, websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.read_message_max(options.max_message_bytes);
    auto headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string host_header =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    host_header += ":" + url.port;
    websocket::response_type response;
    co_await ws_.async_handshake(response, host_header, url.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      WebSocketOpenError error = fail("WebSocket handshake failed", ec);
      if (ec == websocket::error::upgrade_declined) {
        error.http_status = response.result_int();
        error.status = Unavailable("WebSocket upgrade refused with HTTP " +
                                   std::to_string(response.result_int()));
      }
      co_return error;
    }
    for (const auto& field : response) {
      response_headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) {
        emit({WebSocketEvent::Kind::kPing, std::string(payload)});
      } else if (kind == websocket::frame_type::pong) {
        emit({WebSocketEvent::Kind::kPong, std::string(payload)});
      }
    });
    co_return WebSocketOpenError{};
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Our own close reads the peer's answer itself and reports the end.
        if (ec == asio::error::operation_aborted && closing_) co_return;
        if (ec == websocket::error::closed) {
          uint16_t code = ws_.reason().code;
          emit({WebSocketEvent::Kind::kClosed, std::string(ws_.reason().reason.c_str()),
                code == 0 ? uint16_t{1005} : code});
        } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
                   ec == ssl::error::stream_truncated) {
          emit({WebSocketEvent::Kind::kClosed, "connection ended without a close frame", 1006});
        } else {
          emit({WebSocketEvent::Kind::kError, "WebSocket read failed: " + ec.message()});
        }
        wake_.cancel();
        co_return;
      }
      emit({ws_.got_text() ? WebSocketEvent::Kind::kText : WebSocketEvent::Kind::kBinary,
            beast::buffers_to_string(buffer.data())});
    }
  }

  asio::awaitable<void> write_loop() {
    while (!stopping_ && !ended()) {
      std::optional<Outgoing> item = next_outgoing();
      if (!item) {
        error_code ignored;
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      switch (item->kind) {
        case Outgoing::Kind::kText:
        case Outgoing::Kind::kBinary:
          ws_.text(item->kind == Outgoing::Kind::kText);
          co_await ws_.async_write(asio::buffer(item->data), token);
          break;
        case Outgoing::Kind::kPing:
          co_await ws_.async_ping(websocket::ping_data(item->data.substr(0, 125)), token);
          break;
        case Outgoing::Kind::kClose:
          closing_ = true;
          co_await ws_.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(item->code),
                                      item->data.substr(0, 123)),
              token);
          break;
      }
      wrote();
      if (!ec && item->kind == Outgoing::Kind::kClose) {
        uint16_t code = ws_.reason().code;
        emit({WebSocketEvent::Kind::kClosed, std::string(ws_.reason().reason.c_str()),
              code == 0 ? uint16_t{1005} : code});
        co_return;
      }
      if (ec) {
        if (closing_) {
          emit({WebSocketEvent::Kind::kError, "WebSocket close failed: " + ec.message()});
          co_return;
        }
        // The reader sees the broken socket and reports it.
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        co_return;
      }
    }
  }

  Stream ws_;
  bool closing_ = false;  // I/O thread only: our close frame is on its way
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
  const auto bad = [&] {
    return InvalidArgument("Invalid WebSocket address: " + std::string(url));
  };
  WebSocketUrl out;
  if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.rfind("ws://", 0) == 0) {
    url.remove_prefix(5);
  } else {
    return bad();
  }
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return bad();
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return bad();
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return bad();
    }
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.target = rest.empty() ? "/" : std::string(rest);
  if (out.target.front() == '?') out.target = "/" + out.target;
  if (!out.tls && !is_loopback_host(out.host)) {
    return InvalidArgument("WebSocket address must use wss:// unless it is loopback");
  }
  return out;
}

std::unique_ptr<WebSocketConnection> WebSocketConnection::open(const WebSocketOptions& options,
                                                               WebSocketEventHandler handler,
                                                               WebSocketOpenError* error) {
  Result<WebSocketUrl> url = parse_websocket_url(options.url);
  if (!url.ok()) {
    if (error) *error = {url.status(), std::nullopt};
    return nullptr;
  }
  if (!url->tls) {
    auto conn = std::make_unique<Connection<PlainStream>>(std::move(handler), options);
    if (!conn->open(*url, options, error)) return nullptr;
    return conn;
  }
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  if (const TlsTrust trust = tls_trust(std::nullopt); trust.only_file) {
    context.load_verify_file(trust.only_file->string(), ec);
  } else {
    context.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
  }
  if (ec) {
    if (error)
      *error = {Error("cannot load the trusted certificates: " + ec.message()), std::nullopt};
    return nullptr;
  }
  context.set_verify_mode(ssl::verify_peer);
  // The stream keeps its own reference to the OpenSSL context.
  auto conn = std::make_unique<Connection<TlsStream>>(std::move(handler), options, context);
  if (!conn->open(*url, options, error)) return nullptr;
  return conn;
}

}  // namespace kavro
