// testing/http_server.cpp
// Boost.Asio coroutines on one thread; Beast reads the requests, responses
// are written as raw bytes so that they can be malformed on purpose.
#include "testing/http_server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

namespace kavro::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

// ASCII case-insensitive equality. It is used for header names and the Expect value.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The standard reason phrase of `status`, as Beast knows it.
std::string reason_for(int status) {
  return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

}  // namespace

// The first recorded header whose name matches, ignoring case, wins. Its value is returned as
// received.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// All coroutines run on the one io thread. mu is needed because the test thread calls route(),
// fallback() and requests() while connections are being served; fallback is also only touched
// under it.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;
  std::optional<ssl::context> tls;

  mutable std::mutex mu;  // guards routes, requests
  std::map<std::string, RequestHandler> routes;
  RequestHandler fallback;
  std::vector<RecordedRequest> requests;

  // Each connection gets a coroutine of its own, so a stalled or slow answer never holds up
  // accepting. Any accept error ends the loop.
  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  // The timer's error is swallowed, so a cancelled wait just returns early.
  awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(io, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Holds the connection until the server stops.
  awaitable<void> stall() {
    // Never returns. The coroutine stays suspended until the destructor stops the io_context.
    for (;;) co_await pause(std::chrono::hours(1));
  }

  template <typename Stream>
  awaitable<bool> send(Stream& socket, std::string_view bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Every request is recorded before a handler is chosen, so requests() also lists those answered
  // 404. Routes match the path exactly, with the query left out. The handler is copied under the
  // lock and called outside it, so it may call route() or requests() itself.
  CannedResponse answer(const RecordedRequest& request) {
    RequestHandler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      auto it = routes.find(request.path);
      if (it != routes.end()) handler = it->second;
      if (!handler) handler = fallback;
    }
    if (!handler) return CannedResponse{.status = 404, .body = "not found"};
    return handler(request);
  }

  // A failed handshake ends the connection with nothing recorded.
  awaitable<void> serve_tls(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(stream);
  }

  awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket); }

  // Gives the raw TCP socket in both stream types, for linger, close and shutdown.
  static tcp::socket& lowest(tcp::socket& s) { return s; }
  static tcp::socket& lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

  template <typename Stream>
  awaitable<void> serve(Stream& socket) {
    // One request per connection. Every response carries Connection: close.
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    // The head is read on its own so that an Expect header can be answered before the body is
    // read.
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A client that asked to wait before its body gets the go-ahead, as from
    // a real server.
    if (iequals(std::string(parser.get()[http::field::expect]), "100-continue")) {
      const bool sent = co_await send(socket, "HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) co_return;
    }
    co_await http::async_read(socket, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    RecordedRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    // The query is cut off: "/a?b=1" gives the path "/a".
    record.path = record.target.substr(0, record.target.find('?'));
    for (const auto& field : req) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = req.body();
    const CannedResponse response = answer(record);
    if (response.drop_connection) {
      // Linger with a zero time-out makes close() send RST, so the client gets no response at all.
      lowest(socket).set_option(asio::socket_base::linger(true, 0), ec);
      lowest(socket).close(ec);
      co_return;
    }

    if (response.stall_before_head) co_await stall();
    if (response.head_delay.count() > 0) co_await pause(response.head_delay);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       (response.reason.empty() ? reason_for(response.status) : response.reason) +
                       "\r\n";
    for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
    // A close-delimited body has no Content-Length and ends when the connection closes.
    // declared_length may differ from the real size on purpose, for example 10 declared with a
    // 4-byte body.
    if (!response.close_delimited) {
      head += "Content-Length: " +
              std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!co_await send(socket, head)) co_return;
    // HEAD gets the head, with the body's Content-Length, but no body bytes.
    if (record.method == "HEAD") co_return;

    std::string_view body = response.body;
    // The body is cut to the first stall_after_bytes bytes. Example: 100 bytes with 40 sends 40,
    // then stalls at the end. A value above the body size sends the whole body, and the connection
    // still stalls.
    if (response.stall_after_bytes && *response.stall_after_bytes <= body.size()) {
      body = body.substr(0, *response.stall_after_bytes);
    }
    // piece_bytes 0 sends the body in one write. Otherwise a 10-byte body with 4-byte pieces goes
    // out as 4, 4 and 2, with piece_delay between pieces but not before the first.
    const size_t piece = response.piece_bytes == 0 ? body.size() : response.piece_bytes;
    for (size_t at = 0; at < body.size(); at += piece) {
      if (at > 0 && response.piece_delay.count() > 0) co_await pause(response.piece_delay);
      if (!co_await send(socket, body.substr(at, piece))) co_return;
    }
    if (response.reset_after_body) {
      if (response.reset_delay.count() > 0) co_await pause(response.reset_delay);
      // Linger with a zero time-out: close() sends RST.
      lowest(socket).set_option(asio::socket_base::linger(true, 0), ec);
      lowest(socket).close(ec);
      co_return;
    }
    if (response.stall_after_bytes) co_await stall();
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // close_notify, so that a close-delimited body ends cleanly.
      co_await socket.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Half-closes the sending side. The socket itself closes when the coroutine ends.
    lowest(socket).shutdown(tcp::socket::shutdown_send, ec);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // TLS is set up only when both the certificate and the key are given; with just one of them the
  // server is plain HTTP.
  if (!options.certificate_pem.empty() && !options.private_key_pem.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(options.certificate_pem), ec);
    if (!ec) {
      impl->tls->use_private_key(asio::buffer(options.private_key_pem), ssl::context::pem, ec);
    }
    if (ec) return Error("test HTTPS server: " + ec.message());
  }
  // Port 0 on loopback lets the system pick a free port, which is read back at the next step.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("test HTTP server: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  // raw stays valid because impl moves into the HttpServer, and the heap object's address does not
  // change.
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

// Stopping the io_context also ends stalled and in-flight connections. Joining means no coroutine
// runs after the server is gone.
HttpServer::~HttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t HttpServer::port() const { return impl_->port; }

// path is appended as given, so it should start with "/".
std::string HttpServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void HttpServer::route(const std::string& path, CannedResponse response) {
  // Every request on this path gets a copy of the same canned response.
  route(path, [response](const RecordedRequest&) { return response; });
}

void HttpServer::route(const std::string& path, RequestHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier handler for the same path.
  impl_->routes[path] = std::move(handler);
}

void HttpServer::fallback(RequestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void HttpServer::redirect(const std::string& from, const std::string& to, int status) {
  route(from, CannedResponse{.status = status, .headers = {{"Location", to}}, .body = "moved"});
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the test can inspect it while the server keeps recording.
  return impl_->requests;
}

// Matches on path, so requests that differ only in their query count together.
size_t HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(),
                    [&](const RecordedRequest& r) { return r.path == path; }));
}

}  // namespace kavro::testing
