// framework/control_socket.cpp
// Boost.Asio local stream sockets on one thread of their own: one acceptor,
// one read loop and one write queue per connection, all on that thread.
#include "framework/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <list>
#include <thread>

#include "base/json_member_scan.h"
#include "base/json_parse.h"
#include "base/json_unique_keys.h"
#include "base/os_error.h"
#include "base/thread_name.h"

namespace kavro::framework {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {
constexpr size_t kMaxLine = 16 * 1024 * 1024;
constexpr size_t kMaxQueued = 64 * 1024 * 1024;
}  // namespace

std::string control_reply_line(const Json& id, const Result<OrderedJson>& result) {
  if (result.ok()) return "{\"id\":" + dump_json(id) + ",\"ok\":" + dump_json(*result) + "}\n";
  return "{\"id\":" + dump_json(id) + ",\"err\":" + dump_json(Json(result.error())) + "}\n";
}

std::string control_event_line(std::string_view event, const OrderedJson& payload) {
  return "{\"event\":" + dump_json(Json(std::string(event))) +
         ",\"payload\":" + dump_json(payload) + "}\n";
}

std::string control_channel_line(uint32_t id, std::string_view window, const OrderedJson& message) {
  return "{\"channel\":" + std::to_string(id) +
         ",\"window\":" + dump_json(Json(std::string(window))) +
         ",\"message\":" + dump_json(message) + "}\n";
}

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(local::socket s, AppCore& a) : socket(std::move(s)), app(a), in(kMaxLine) {}

  void read_next() {
    asio::async_read_until(socket, in, '\n',
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t n) { self->on_line(ec, n); });
  }

  void on_line(const boost::system::error_code& ec, size_t n) {
    if (ec) return close();
    std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n - 1);
    in.consume(n);
    handle(line);
    read_next();
  }

  ReplyFn reply_to(Json id) {
    std::weak_ptr<Connection> weak = weak_from_this();
    return [weak, id = std::move(id)](Result<OrderedJson> result) {
      if (auto self = weak.lock()) self->send(control_reply_line(id, result));
    };
  }

  void handle(const std::string& line) {
    if (line.empty()) return;
    // A key given twice is refused, never settled by the later one winning.
    Result<Json> parsed = parse_json_unique_keys(line);
    if (!parsed.ok() &&
        (is_json_too_deep(parsed.status()) || is_json_duplicate_field(parsed.status()))) {
      // The request's own id, when its top level reads without the faulty part.
      send(control_reply_line(top_level_member(line, "id").value_or(nullptr), parsed.status()));
      return;
    }
    if (!parsed.ok() || !parsed->is_object()) {
      send(control_reply_line(nullptr, InvalidArgument("request is not a JSON object")));
      return;
    }
    Json& request = *parsed;
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    ReplyFn reply = once(reply_to(id));
    if (request.contains("seam")) {
      app.handle_seam(request, reply);
      return;
    }
    if (!request.contains("cmd") || !request["cmd"].is_string()) {
      reply(InvalidArgument("request needs a string `cmd` or `seam`"));
      return;
    }
    Invocation inv;
    inv.command = request["cmd"].get<std::string>();
    inv.window = request.contains("window") && request["window"].is_string()
                     ? request["window"].get<std::string>()
                     : "main";
    if (request.contains("bytes")) {
      const Json& bytes = request["bytes"];
      RawBody body;
      bool valid = bytes.is_array();
      for (const Json& b : bytes) {
        if (!valid) break;
        valid = b.is_number_unsigned() && b.get<uint64_t>() <= 255;
        if (valid) body.bytes.push_back(static_cast<char>(b.get<uint64_t>()));
      }
      if (!valid) {
        reply(InvalidArgument("`bytes` must be an array of integers 0..255"));
        return;
      }
      inv.payload = std::move(body);
    } else {
      inv.payload = request.contains("args") ? request["args"] : Json::object();
    }
    if (request.contains("headers") && request["headers"].is_object()) {
      for (auto& [k, v] : request["headers"].items()) {
        if (v.is_string()) inv.headers[k] = v.get<std::string>();
      }
    }
    inv.reply = reply;
    app.invoke(std::move(inv));
  }

  // Any thread.
  void send(std::string line) {
    asio::post(socket.get_executor(),
               [self = shared_from_this(), line = std::move(line)]() mutable {
                 if (self->closed) return;
                 self->queued_bytes += line.size();
                 if (self->queued_bytes > kMaxQueued)
                   return self->close();  // the peer stopped reading
                 self->out.push_back(std::move(line));
                 if (self->out.size() == 1) self->write_next();
               });
  }

  void write_next() {
    asio::async_write(socket, asio::buffer(out.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec) return self->close();
                        self->queued_bytes -= self->out.front().size();
                        self->out.pop_front();
                        if (!self->out.empty()) self->write_next();
                      });
  }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (on_closed) on_closed(this);
  }

  local::socket socket;
  AppCore& app;
  asio::streambuf in;
  std::deque<std::string> out;  // io thread
  size_t queued_bytes = 0;      // io thread
  bool closed = false;          // io thread
  std::function<void(Connection*)> on_closed;
};

// Handlers on the io thread hold `this`: the io thread is joined before the
// Impl goes away, and pending handlers die with the io_context.
struct ControlSocket::Impl {
  Impl(AppCore& a, std::filesystem::path p) : app(a), path(std::move(p)), acceptor(io) {}

  void accept_next() {
    acceptor.async_accept([this](const boost::system::error_code& ec, local::socket socket) {
      if (ec) return;
      if (same_user(socket)) {
        auto conn = std::make_shared<Connection>(std::move(socket), app);
        conn->on_closed = [this](Connection* c) {
          connections.remove_if([c](auto& p) { return p.get() == c; });
        };
        connections.push_back(conn);
        conn->read_next();
      }
      accept_next();
    });
  }

  static bool same_user(local::socket& socket) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
  }

  void broadcast(std::string line) {
    asio::post(io, [this, line = std::move(line)] {
      for (auto& c : connections) c->send(line);
    });
  }

  AppCore& app;
  std::filesystem::path path;
  asio::io_context io;  // destroyed last
  local::acceptor acceptor;
  std::list<std::shared_ptr<Connection>> connections;  // io thread
  std::thread thread;
  int tap = 0;
  int channel_tap = 0;
};

Result<std::unique_ptr<ControlSocket>> ControlSocket::start(const std::filesystem::path& path,
                                                            AppCore& app) {
  auto impl = std::make_shared<Impl>(app, path);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return FailedPrecondition("control socket " + path.string() +
                                ": a file that is not a socket is in the way");
    }
    ::unlink(path.c_str());
  }
  boost::system::error_code ec;
  impl->acceptor.open(local(), ec);
  if (!ec) impl->acceptor.bind(local::endpoint(path.string()), ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec) impl->acceptor.listen(16, ec);
  if (ec) return Error("control socket " + path.string() + ": " + os_error_text(ec.value()));
  impl->accept_next();
  std::weak_ptr<Impl> weak = impl;
  impl->tap = app.add_event_tap([weak](std::string_view event, const OrderedJson& payload) {
    if (auto s = weak.lock()) s->broadcast(control_event_line(event, payload));
  });
  impl->channel_tap =
      app.add_channel_tap([weak](uint32_t id, std::string_view window, const OrderedJson& message) {
        if (auto s = weak.lock()) s->broadcast(control_channel_line(id, window, message));
      });
  impl->thread = start_named_thread("control-socket", [io = &impl->io] { io->run(); });
  return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(impl)));
}

ControlSocket::~ControlSocket() {
  impl_->app.remove_event_tap(impl_->tap);
  impl_->app.remove_channel_tap(impl_->channel_tap);
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    auto conns = impl->connections;
    for (auto& c : conns) c->close();
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

}  // namespace kavro::framework
