// store/media_endpoint.cpp
// Boost.Beast server of the loopback media endpoint. Each connection is a
// Session living on its own strand: read a request head (within the request
// time-out, 2 s unless the caller chose another), check
// it, read the rest, write the handler's status and headers, then copy the
// body one chunk at a time, and read the next request when the connection is
// kept alive. A connection waiting for its head costs only a socket: at most
// kMaxWaiting wait (the oldest gives way to a new one), and only requests
// that passed the token check count towards the kMaxServing answers.
#include "store/media_endpoint.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/thread_name.h"
#include "base/uuid.h"

namespace kavro::local_media {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kTokenBytes = 16;
constexpr int kMaxServing = 64;   // requests past the token check being answered
constexpr int kMaxWaiting = 256;  // connections whose request head is awaited
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024;

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace {
class Session;
}  // namespace

struct MediaEndpoint::Impl {
  Impl(LocalMediaHandler h, std::string t, std::chrono::milliseconds timeout)
      : handler(std::move(h)), token(std::move(t)), request_timeout(timeout) {}

  // "127.0.0.1:<port>" or "localhost:<port>" (host name in any case), once.
  bool host_ok(const http::request<http::string_body>& req) const {
    if (req.count(http::field::host) != 1) return false;
    const std::string_view host = req[http::field::host];
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
      return false;
    }
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || iequals_ascii(name, "localhost");
  }

  // The target after "/<token>" when its first segment is the token.
  std::optional<std::string_view> after_token(std::string_view target) const {
    if (target.empty() || target.front() != '/') return std::nullopt;
    const size_t end = target.find_first_of("/?", 1);
    const std::string_view segment =
        target.substr(1, end == std::string_view::npos ? end : end - 1);
    if (!equal_constant_time(segment, token)) return std::nullopt;
    return end == std::string_view::npos ? std::string_view() : target.substr(end);
  }

  const LocalMediaHandler handler;
  const std::string token;  // lowercase hex
  // For a request head, then for the rest of the request.
  const std::chrono::milliseconds request_timeout;
  std::uint16_t port = 0;
  std::atomic<int> serving{0};  // sessions answering a request that passed the token check

  std::mutex waiting_mutex;
  // Sessions waiting for a request head, oldest first; guarded by
  // waiting_mutex, like each Session's place in it.
  std::list<std::weak_ptr<Session>> waiting;

  std::mutex stop_mutex;  // guards stopped and the teardown in stop()
  bool stopped = false;
  // Declared after everything a Session uses: destroying the context
  // destroys the sessions its pending handlers still own.
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;  // used by the accept chain only
  std::vector<std::thread> threads;
};

namespace {

using Impl = MediaEndpoint::Impl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Impl& endpoint)
      : stream_(std::move(socket)), endpoint_(endpoint), chunk_(MediaBody::kChunkBytes) {}
  ~Session() {
    stop_serving();
    std::lock_guard<std::mutex> lock(endpoint_.waiting_mutex);
    if (waiting_) endpoint_.waiting.erase(place_);
  }

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

 private:
  // Joins the sessions waiting for a head; when too many wait, the oldest is
  // closed so that a new connection is always read.
  void start_waiting() {
    std::shared_ptr<Session> evicted;
    {
      std::lock_guard<std::mutex> lock(endpoint_.waiting_mutex);
      if (!waiting_) {
        place_ = endpoint_.waiting.insert(endpoint_.waiting.end(), weak_from_this());
        waiting_ = true;
      }
      if (endpoint_.waiting.size() > static_cast<size_t>(kMaxWaiting)) {
        evicted = endpoint_.waiting.front().lock();
        if (evicted) {
          evicted->waiting_ = false;
        }
        endpoint_.waiting.pop_front();
      }
    }
    if (evicted) {
      asio::post(evicted->stream_.get_executor(), [evicted] { evicted->close(); });
    }
  }

  void stop_waiting() {
    std::lock_guard<std::mutex> lock(endpoint_.waiting_mutex);
    if (waiting_) endpoint_.waiting.erase(place_);
    waiting_ = false;
  }

  void stop_serving() {
    if (serving_) --endpoint_.serving;
    serving_ = false;
  }

  void read_request() {
    start_waiting();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kRequestBodyLimit);
    stream_.expires_after(endpoint_.request_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->stop_waiting();
                              if (ec) return self->close();
                              self->check_head();
                            });
  }

  // Refuses at once what does not carry the token; the rest of a request
  // (a body) is read only for one that does.
  void check_head() {
    const http::request<http::string_body>& req = parser_->get();
    keep_alive_ = req.keep_alive();
    if (!endpoint_.host_ok(req)) return refuse(req, http::status::forbidden);
    if (!endpoint_.after_token(req.target())) return refuse(req, http::status::not_found);
    if (endpoint_.serving.fetch_add(1) >= kMaxServing) {
      --endpoint_.serving;
      return refuse(req, http::status::service_unavailable);
    }
    serving_ = true;
    if (parser_->is_done()) return answer(req);
    stream_.expires_after(endpoint_.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->answer(self->parser_->get());
                     });
  }

  void answer(const http::request<http::string_body>& req) {
    const std::optional<std::string_view> rest = endpoint_.after_token(req.target());
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return refuse(req, http::status::method_not_allowed);
    }

    std::optional<std::string_view> range;
    if (auto it = req.find(http::field::range); it != req.end()) range = it->value();
    MediaResponse media =
        endpoint_.handler.media_response_body({rest.value_or(std::string_view()), range,
                                               req.method() == http::verb::head ? "HEAD" : "GET"});

    response_ = {};
    response_.version(req.version());
    response_.result(static_cast<unsigned>(media.status));
    bool has_length = false;
    for (const auto& [name, value] : media.headers) {
      response_.insert(name, value);
      has_length = has_length || name == "Content-Length";
    }
    // The handler's answer without headers still needs its framing here.
    if (!has_length) response_.set(http::field::content_length, "0");
    response_.keep_alive(keep_alive_);
    body_ = std::move(media.body);
    write_header();
  }

  // Answers `status` with no body and closes the connection once written.
  void refuse(const http::request<http::string_body>& req, http::status status) {
    keep_alive_ = false;
    refusing_ = true;
    response_ = {};
    response_.version(req.version());
    response_.result(status);
    if (status == http::status::method_not_allowed) response_.set(http::field::allow, "GET, HEAD");
    response_.set(http::field::content_length, "0");
    response_.keep_alive(false);
    body_ = MediaBody();
    write_header();
  }

  void write_header() {
    // A paused media element may stop reading for a long time: no deadline
    // while an answer is written; a refusal gets none of that patience.
    if (refusing_) {
      stream_.expires_after(endpoint_.request_timeout);
    } else {
      stream_.expires_never();
    }
    serializer_.emplace(response_);
    http::async_write_header(stream_, *serializer_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->close();
                               self->write_body();
                             });
  }

  void write_body() {
    if (body_.remaining() == 0) return finish();
    Result<size_t> n = body_.read(chunk_.data(), chunk_.size());
    // A file that can no longer be read cuts the answer short; closing the
    // connection tells the client that the body is incomplete.
    if (!n.ok() || *n == 0) return close();
    asio::async_write(stream_, asio::buffer(chunk_.data(), *n),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->write_body();
                      });
  }

  void finish() {
    serializer_.reset();
    stop_serving();
    if (keep_alive_) return read_request();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void close() {
    stop_serving();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Impl& endpoint_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> response_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  MediaBody body_;
  std::vector<char> chunk_;
  bool keep_alive_ = false;
  bool refusing_ = false;
  bool serving_ = false;  // counted in endpoint_.serving
  // Guarded by endpoint_.waiting_mutex.
  bool waiting_ = false;
  std::list<std::weak_ptr<Session>>::iterator place_;
};

void accept_next(Impl& endpoint) {
  endpoint.acceptor->async_accept(
      asio::make_strand(*endpoint.ioc), [&endpoint](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors, for example: try again a little later rather
          // than spin.
          endpoint.accept_retry->expires_after(kAcceptRetryDelay);
          endpoint.accept_retry->async_wait([&endpoint](beast::error_code wait_ec) {
            if (!wait_ec) accept_next(endpoint);
          });
          return;
        }
        std::make_shared<Session>(std::move(socket), endpoint)->run();
        accept_next(endpoint);
      });
}

}  // namespace

Result<std::unique_ptr<MediaEndpoint>> MediaEndpoint::start(
    LocalMediaHandler handler, int threads, std::chrono::milliseconds request_timeout) {
  auto impl = std::make_unique<Impl>(std::move(handler),
                                     hex_encode(secure_random_bytes(kTokenBytes)), request_timeout);
  impl->ioc.emplace();
  impl->acceptor.emplace(*impl->ioc);
  impl->accept_retry.emplace(*impl->ioc);
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  impl->acceptor->open(where.protocol(), ec);
  if (!ec) impl->acceptor->bind(where, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("Media endpoint cannot listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor->local_endpoint().port();

  accept_next(*impl);
  for (int i = 0; i < std::max(threads, 1); ++i) {
    impl->threads.push_back(
        start_named_thread("media-endpoint", [ioc = &*impl->ioc] { ioc->run(); }));
  }
  return std::unique_ptr<MediaEndpoint>(new MediaEndpoint(std::move(impl)));
}

MediaEndpoint::MediaEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaEndpoint::~MediaEndpoint() { stop(); }

void MediaEndpoint::stop() {
  std::lock_guard<std::mutex> lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc->stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->accept_retry.reset();
  impl_->acceptor.reset();
  // Destroys the handlers still pending, and with them every session and its
  // socket.
  impl_->ioc.reset();
}

std::uint16_t MediaEndpoint::port() const { return impl_->port; }

std::string MediaEndpoint::media_url(std::string_view id, std::string_view asset,
                                     std::optional<std::string_view> version) const {
  std::string url = "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token + "/" +
                    media_path_encode(id);
  if (!asset.empty()) url += "/" + media_path_encode(asset);
  if (version) url += "?v=" + media_path_encode(*version);
  return url;
}

}  // namespace kavro::local_media
