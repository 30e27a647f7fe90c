// testing/websocket_server.cpp
// Beast WebSocket server on one io_context thread: an accept coroutine, and
// per connection a reader coroutine and a writer coroutine fed by a queue.
#include "testing/websocket_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kavro::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Compares byte by byte after `tolower`; the four-iterator `std::equal` makes strings of different
// lengths unequal.
bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The first header whose name matches wins, later duplicates are ignored, and `nullopt` comes back
// when none matches.
std::optional<std::string> WsUpgrade::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

// This base lets plain and TLS sessions share the one `sessions` vector.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void act(std::vector<WsAction> actions) = 0;  // any thread
  virtual void stop() = 0;                              // I/O thread
};

// The I/O thread and the public methods share this state. `io`, `acceptor` and `tls` are set up in
// `start` before the thread runs; the rest is guarded by `mu`.
struct WebSocketServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string bind_address;
  std::thread thread;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;
  int handshake_status = 101;
  std::function<std::vector<WsAction>(size_t)> connect_script;
  std::function<std::vector<WsAction>(const WsReceived&)> frame_script;
  std::vector<WsUpgrade> upgrades;
  std::vector<WsReceived> received;
  // The position in this vector is the connection index. Entries are only cleared in the
  // destructor, so acting on an ended connection just queues actions that no writer sends.
  std::vector<std::shared_ptr<SessionBase>> sessions;

  // Every append wakes `wait_until` callers.
  void record(WsReceived r) {
    std::lock_guard lock(mu);
    received.push_back(std::move(r));
    changed.notify_all();
  }
  // The script is copied under the lock and called without it. This lets `on_frame` replace the
  // script concurrently, and lets the script take its own mutex, as VolcFake's does, without
  // holding `mu`.
  std::vector<WsAction> script_frame(const WsReceived& r) {
    std::function<std::vector<WsAction>(const WsReceived&)> script;
    {
      std::lock_guard lock(mu);
      script = frame_script;
    }
    return script ? script(r) : std::vector<WsAction>{};
  }
};

namespace {

template <typename Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  template <typename... Args>
  Session(WebSocketServer::Impl& server, size_t index, Args&&... args)
      : server_(server), index_(index), ws_(std::forward<Args>(args)...), wake_(server.io) {}

  // Posting keeps `queue_` on the I/O thread. The captured `shared_ptr` keeps the session alive
  // until the post runs, and cancelling `wake_` rouses the writer.
  void act(std::vector<WsAction> actions) override {
    asio::post(server_.io, [self = this->shared_from_this(), actions = std::move(actions)] {
      for (auto& a : actions) self->queue_.push_back(std::move(a));
      self->wake_.cancel();
    });
  }
  // Runs on the I/O thread. Closing the socket makes pending reads and writes fail, `ended_` stops
  // both loops, and the close error is ignored because the socket may already be closed.
  void stop() override {
    ended_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    wake_.cancel();
  }

  // Reads the HTTP upgrade by hand, after the TLS handshake when TLS is used, so the request can
  // be recorded and a refusal can be written before Beast's accept.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    error_code ec;
    // With `redirect_error`, failures land in `ec` instead of throwing, so `ec` is checked after
    // each await.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server, token);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws_.next_layer(), buffer, request, token);
    if (ec) co_return;
    WsUpgrade upgrade{std::string(request.target()), {}};
    for (const auto& f : request) {
      upgrade.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    int status;
    std::function<std::vector<WsAction>(size_t)> connect_script;
    {
      std::lock_guard lock(server_.mu);
      server_.upgrades.push_back(upgrade);
      status = server_.handshake_status;
      connect_script = server_.connect_script;
      server_.changed.notify_all();
    }
    // Any status other than 101 gets that HTTP status with `Connection: close` and the body
    // "refused", and then the socket closes.
    if (status != 101) {
      http::response<http::string_body> refusal{static_cast<http::status>(status),
                                                request.version()};
      refusal.set(http::field::connection, "close");
      refusal.body() = "refused";
      refusal.prepare_payload();
      co_await http::async_write(ws_.next_layer(), refusal, token);
      stop();
      co_return;
    }
    // Only pings are recorded here. A close shows up as the read error below.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) {
        server_.record({index_, WsReceived::Kind::kPing, std::string(payload)});
      }
    });
    // Passing the request that was already read keeps Beast from reading the upgrade a second
    // time.
    co_await ws_.async_accept(request, token);
    if (ec) co_return;
    // Connect actions are queued before the writer starts, so they go out ahead of any reply.
    if (connect_script) {
      for (auto& a : connect_script(index_)) queue_.push_back(std::move(a));
    }
    // The writer is a separate coroutine so that writes proceed while a read is pending.
    asio::co_spawn(server_.io, write_loop(), asio::detached);
    for (;;) {
      // The silence flag is checked only between reads, so a frame whose read was already pending
      // when silence arrived is still received.
      if (silent_) {
        // Reads nothing more, so pings go unanswered, until the socket ends.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(token);
        if (ended_) co_return;
        continue;
      }
      beast::flat_buffer message;
      co_await ws_.async_read(message, token);
      // Any read error ends the reader, but only a clean close is recorded, as "code reason", for
      // example "1000 bye". Setting `ended_` and cancelling `wake_` let the writer finish.
      if (ec) {
        if (ec == websocket::error::closed) {
          server_.record({index_, WsReceived::Kind::kClose,
                          std::to_string(ws_.reason().code) + " " + ws_.reason().reason.c_str()});
        }
        ended_ = true;
        wake_.cancel();
        co_return;
      }
      WsReceived r{index_, ws_.got_text() ? WsReceived::Kind::kText : WsReceived::Kind::kBinary,
                   beast::buffers_to_string(message.data())};
      server_.record(r);
      // The frame is recorded before the script runs, and its replies queue behind any actions
      // already waiting.
      for (auto& a : server_.script_frame(r)) queue_.push_back(std::move(a));
      wake_.cancel();
    }
  }

 private:
  // Sends queued actions one at a time in FIFO order until the session ends.
  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!ended_) {
      if (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(token);
        continue;
      }
      WsAction a = std::move(queue_.front());
      queue_.pop_front();
      switch (a.kind) {
        case WsAction::Kind::kText:
        case WsAction::Kind::kBinary:
          // Sets the opcode for this message only.
          ws_.text(a.kind == WsAction::Kind::kText);
          co_await ws_.async_write(asio::buffer(a.data), token);
          break;
        case WsAction::Kind::kClose:
          co_await ws_.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data), token);
          break;
        // Closes the TCP socket with no close frame.
        case WsAction::Kind::kDrop:
          stop();
          co_return;
        case WsAction::Kind::kSilence:
          // Only sets the flag; the reader stops at the top of its next loop.
          silent_ = true;
          break;
      }
      // A failed write or close stops the session, and any actions left in the queue are never
      // sent.
      if (ec) {
        stop();
        co_return;
      }
    }
  }

  WebSocketServer::Impl& server_;
  size_t index_;
  websocket::stream<Next> ws_;
  asio::steady_timer wake_;
  std::deque<WsAction> queue_;  // I/O thread only
  bool ended_ = false;
  bool silent_ = false;
};

// The index comes from `sessions.size()`. Only this coroutine appends to `sessions`, so the index
// always matches the session's position. When the destructor closes the acceptor, the accept fails
// and the loop ends.
asio::awaitable<void> accept_loop(WebSocketServer::Impl& impl) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await impl.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::shared_ptr<SessionBase> session;
    size_t index;
    {
      std::lock_guard lock(impl.mu);
      index = impl.sessions.size();
    }
    if (impl.tls) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          impl, index, std::move(socket), *impl.tls);
      asio::co_spawn(impl.io, s->run(), asio::detached);
      session = s;
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(impl, index, std::move(socket));
      asio::co_spawn(impl.io, s->run(), asio::detached);
      session = s;
    }
    std::lock_guard lock(impl.mu);
    impl.sessions.push_back(session);
    impl.changed.notify_all();
  }
}

}  // namespace

// TLS is used whenever a certificate is given, and a missing or bad key then fails
// `use_private_key`. Binding port 0 lets the OS pick a free port. The I/O thread starts only after
// listening succeeds.
Result<std::unique_ptr<WebSocketServer>> WebSocketServer::start(WebSocketServerOptions options) {
  auto impl = std::make_shared<Impl>();
  if (!options.certificate_pem.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->use_certificate_chain(asio::buffer(options.certificate_pem), ec);
    if (!ec)
      impl->tls->use_private_key(asio::buffer(options.private_key_pem), ssl::context::pem, ec);
    if (ec) return Error("test WebSocket server: bad certificate: " + ec.message());
  }
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.bind_address, ec);
  if (ec) return InvalidArgument("test WebSocket server: bad address " + options.bind_address);
  impl->bind_address = options.bind_address;
  tcp::endpoint endpoint(address, 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unavailable("test WebSocket server cannot listen: " + ec.message());
  asio::co_spawn(impl->io, accept_loop(*impl), asio::detached);
  // The thread holds a raw `Impl` pointer; the destructor joins it before `impl_` can go away.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<WebSocketServer>(new WebSocketServer(std::move(impl)));
}

WebSocketServer::WebSocketServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Posts a shutdown to the I/O thread that closes the acceptor and every session, waits briefly,
// stops `io`, and joins. Sessions are released only after the join, once no coroutine can touch
// them.
WebSocketServer::~WebSocketServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    std::vector<std::shared_ptr<SessionBase>> sessions;
    {
      std::lock_guard lock(impl->mu);
      sessions = impl->sessions;
    }
    for (auto& s : sessions) s->stop();
  });
  // Coroutines end as their sockets close; whatever still waits is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->io.stop();
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

uint16_t WebSocketServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebSocketServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://" + impl_->bind_address + ":" +
         std::to_string(port()) + path;
}

void WebSocketServer::set_handshake_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake_status = status;
}

void WebSocketServer::on_connect(std::function<std::vector<WsAction>(size_t)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->connect_script = std::move(script);
}

void WebSocketServer::on_frame(std::function<std::vector<WsAction>(const WsReceived&)> script) {
  std::lock_guard lock(impl_->mu);
  impl_->frame_script = std::move(script);
}

void WebSocketServer::act(size_t connection, std::vector<WsAction> actions) {
  std::shared_ptr<SessionBase> session;
  {
    std::lock_guard lock(impl_->mu);
    // An unknown connection index is ignored. The session is acted on outside the lock.
    if (connection >= impl_->sessions.size()) return;
    session = impl_->sessions[connection];
  }
  session->act(std::move(actions));
}

std::vector<WsUpgrade> WebSocketServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

std::vector<WsReceived> WebSocketServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// Counts accepted TCP connections, including those refused or never upgraded.
size_t WebSocketServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

bool WebSocketServer::wait_until(const std::function<bool(const std::vector<WsReceived>&)>& done,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // `done` runs under `mu` each time a record, upgrade or new session notifies. At timeout the
  // result is its last answer.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->received); });
}

bool WebSocketServer::wait_for_connections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts upgrade requests, including refused ones, and not bare TCP connections.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->upgrades.size() >= n; });
}

}  // namespace kavro::testing
