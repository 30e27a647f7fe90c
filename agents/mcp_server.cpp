// agents/mcp_server.cpp
// Each listener runs one accept loop and a task per connection, all as
// coroutines on the listener's strand. A connection task waits for a
// request's head (at most `head_wait`), checks it, takes one of the
// `max_serving` request slots, reads the body (at most `body_wait`), answers
// (passing a tool call to the page and waiting for complete()), and waits for
// the next head while the client keeps the connection. When every request
// slot is busy, as many more bodies may be read to find the notifications
// among them, which are taken; anything else then gets 503 with Retry-After.
// A connection that waits for a head, or lingers after its last answer,
// costs only a socket: at most `max_waiting` do. A newcomer closes the one
// that has waited longest among those of the local program that holds the
// most of them, so one program's flood of idle connections pushes out only
// its own and never another program's request. A waiting connection whose
// program is not yet known is not closed for a newcomer: the newcomer waits
// (and the accept loop with it) until the programs are looked up, at most
// every `kLookupEvery`. A watchdog drops every connection at its lifetime,
// whatever it is doing. While a call waits for the page, its
// connection is read: a client that hangs up ends its call, and a
// `notifications/cancelled` from the same program and client session ends
// the call it names.
#include "agents/mcp_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <map>

#include "agents/mcp_dispatch.h"
#include "agents/mcp_server_peers.h"
#include "base/thread_name.h"
#include "base/uuid.h"

namespace kavro::agents::desktop_mcp {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kLinger = std::chrono::seconds(2);
// How often the programs behind waiting connections are looked up when the
// waiting room is full.
constexpr auto kLookupEvery = std::chrono::milliseconds(20);

using Strand = asio::strand<asio::io_context::executor_type>;

// One place counted by the listener (a request slot, or a body read while
// they are all busy), held from the head checks until the answer is written.
class CountedSlot {
 public:
  explicit CountedSlot(size_t& count) : count_(count) { ++count_; }
  ~CountedSlot() { --count_; }
  CountedSlot(const CountedSlot&) = delete;
  CountedSlot& operator=(const CountedSlot&) = delete;

 private:
  size_t& count_;
};

struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), deadline(stream.get_executor()) {}

  // Drops the connection and wakes whatever it waits for. Strand only.
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    deadline.cancel();
    if (waiting) waiting->timer.cancel();
  }

  // From now on the connection waits (for a head, or lingering) and may be
  // closed for a newcomer.
  void wait_from_now() {
    idle = true;
    idle_since = std::chrono::steady_clock::now();
  }

  beast::tcp_stream stream;
  asio::steady_timer deadline;
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::shared_ptr<CallSlot> waiting;           // the tool call being waited for, if any
  Json waiting_id;                             // its JSON-RPC id
  std::optional<std::string> waiting_session;  // the client session it came in
  std::string waiting_request;                 // its entry in `pending`
  std::optional<CountedSlot> slot;             // for the request being answered
  bool closed = false;
  bool idle = false;  // waiting for a head or lingering after the last answer
  std::chrono::steady_clock::time_point idle_since;
  LoopbackPair ends;                 // as accepted
  std::optional<PeerSource> source;  // the program at the other end, once looked up
};

LoopbackPair ends_of(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  LoopbackPair pair;
  if (local.address().is_v4() && peer.address().is_v4()) {
    pair.local_address = local.address().to_v4().to_uint();
    pair.peer_address = peer.address().to_v4().to_uint();
  }
  pair.local_port = local.port();
  pair.peer_port = peer.port();
  return pair;
}

}  // namespace

struct Listener {
  Listener(Strand s, tcp::acceptor a) : strand(std::move(s)), acceptor(std::move(a)) {}
  Strand strand;
  tcp::acceptor acceptor;                             // strand only
  std::set<std::shared_ptr<Connection>> connections;  // strand only
  size_t serving = 0;                                 // requests holding a slot; strand only
  // Bodies being read while every slot is busy; strand only.
  size_t reading_when_full = 0;
  PeerProcesses peers;                                // strand only
  std::chrono::steady_clock::time_point next_lookup;  // strand only
  std::atomic<bool> finished{false};
};

namespace {

// Looks up the programs behind the waiting connections not yet known, unless
// that was done less than `kLookupEvery` ago.
void look_up_sources(Listener& listener, const std::vector<std::shared_ptr<Connection>>& waiting) {
  const auto now = std::chrono::steady_clock::now();
  if (now < listener.next_lookup) return;
  std::vector<std::shared_ptr<Connection>> unknown;
  std::vector<LoopbackPair> pairs;
  for (const auto& connection : waiting) {
    if (connection->source) continue;
    unknown.push_back(connection);
    pairs.push_back(connection->ends);
  }
  if (unknown.empty()) return;
  const std::vector<PeerSource> sources = listener.peers.sources(pairs);
  for (size_t i = 0; i < unknown.size(); ++i) unknown[i]->source = sources[i];
  listener.next_lookup = std::chrono::steady_clock::now() + kLookupEvery;
}

// Closes waiting connections until fewer than `max_waiting` wait, so that a
// new one can be read: each time the one that has waited longest among those
// of the program with the most waiting connections. False when that cannot
// be done yet because too many waiting connections have no known program;
// try again at `next_lookup`.
bool make_room(Listener& listener, size_t max_waiting) {
  for (;;) {
    std::vector<std::shared_ptr<Connection>> waiting;
    for (const auto& connection : listener.connections) {
      if (connection->idle && !connection->closed) waiting.push_back(connection);
    }
    if (waiting.size() < max_waiting) return true;
    look_up_sources(listener, waiting);
    struct Share {
      size_t count = 0;
      std::shared_ptr<Connection> oldest;
    };
    std::map<int64_t, Share> shares;
    bool unknown = false;
    for (const auto& connection : waiting) {
      if (!connection->source) {
        unknown = true;
        continue;
      }
      Share& share = shares[connection->source->key];
      ++share.count;
      if (!share.oldest || connection->idle_since < share.oldest->idle_since) {
        share.oldest = connection;
      }
    }
    const Share* largest = nullptr;
    for (const auto& [key, share] : shares) {
      if (!largest || share.count > largest->count ||
          (share.count == largest->count &&
           share.oldest->idle_since < largest->oldest->idle_since)) {
        largest = &share;
      }
    }
    // A program's only connection gives way only when every waiting one is
    // known: an unknown one may belong to the program that floods.
    if (!largest || (largest->count < 2 && unknown)) return false;
    const std::shared_ptr<Connection> victim = largest->oldest;
    victim->close();
    listener.connections.erase(victim);
  }
}

HttpHead head_of(const http::request_header<>& req) {
  HttpHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    head.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return head;
}

// Removes the call's entry however the call ends: answered, timed out, or
// its connection dropped mid-wait.
struct PendingEntryGuard {
  ~PendingEntryGuard() {
    std::lock_guard lock(inner->mu);
    inner->pending.erase(request_id);
  }
  std::shared_ptr<Inner> inner;
  std::string request_id;
};

// While a call waits: keeps what the client sends ahead of its next request
// in `buffer` (up to `keep_at_most` bytes, then stops reading), and returns
// when the client has gone (the end of its stream, or an error). Runs until
// it is cancelled otherwise.
asio::awaitable<void> watch_for_hang_up(Connection& connection, beast::flat_buffer& buffer,
                                        size_t keep_at_most) {
  while (buffer.size() < keep_at_most) {
    auto [ec, n] =
        co_await connection.stream.socket().async_read_some(buffer.prepare(4096), kNoThrow);
    if (ec) co_return;
    buffer.commit(n);
  }
  asio::steady_timer never(co_await asio::this_coro::executor);
  never.expires_at(asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(kNoThrow);
}

asio::awaitable<McpResponse> call_tool(ToolCall call, std::optional<std::string> session,
                                       const Config& snapshot, std::shared_ptr<Inner> inner,
                                       const RequestSink& sink, Connection& connection,
                                       beast::flat_buffer& buffer, Strand strand) {
  const std::string request_id = new_uuid_v4();
  auto slot = std::make_shared<CallSlot>(strand);
  std::optional<McpResponse> refused;
  {
    std::lock_guard lock(inner->mu);
    if (!inner->config.enabled || inner->config.token != snapshot.token) {
      refused = unauthorized("MCP disabled or token changed");
    } else if (inner->pending.size() >= inner->limits.max_pending) {
      refused = plain_error(429, "Too many pending requests");
    } else {
      inner->pending.emplace(request_id, std::make_unique<PendingSender>(slot, strand));
    }
  }
  if (refused) co_return *refused;
  PendingEntryGuard guard{inner, request_id};

  const Json payload{{"requestId", request_id}, {"name", call.name}, {"arguments", call.arguments}};
  Json result = tool_error(kUnavailableText);
  if (sink && sink(payload)) {
    if (!slot->value && !connection.closed) {
      // A call whose client hung up, or cancelled it, ends here at once
      // rather than after the page's answer or the 30 s: each one left
      // waiting held a request slot and a pending entry, and sixteen of them
      // turned every other agent away (503) meanwhile. Its entry goes with it,
      // so the page's late answer is dropped.
      using asio::experimental::awaitable_operators::operator||;
      connection.waiting = slot;
      connection.waiting_id = call.id;
      connection.waiting_session = std::move(session);
      connection.waiting_request = request_id;
      slot->timer.expires_after(inner->limits.call_wait);
      const auto ended =
          co_await (slot->timer.async_wait(kNoThrow) ||
                    watch_for_hang_up(connection, buffer, inner->limits.max_body_bytes));
      connection.waiting.reset();
      connection.waiting_session.reset();
      if (ended.index() == 1) connection.close();
    }
    // A cancelled call gets no JSON-RPC response, as MCP asks: its client has
    // forgotten the request, and an answer to it is reported there as one
    // for an unknown id.
    if (slot->cancelled) co_return no_response();
    if (slot->value) result = std::move(*slot->value);
  }
  co_return response(200, rpc_result(call.id, std::move(result)));
}

// A `notifications/cancelled` on `from`, sent in the client session
// `session` (or in none): ends the waiting call with that id that the
// sender's program sent in the same session (or in none). A request id is
// its session's, as each client numbers its own requests; a client that
// names no session has one scope per program. Calls of other programs keep
// waiting, even with the same session and id: knowing a session id gives no
// hold on another program's calls. So does a call whose id is twice in
// flight in its scope, since which one is meant cannot be told. The call's
// request slot and pending entry are freed here, before the cancellation is
// answered, so that its client's next request finds them free.
void cancel_call(Listener& listener, Inner& inner, const std::shared_ptr<Connection>& from,
                 const Json& request_id, const std::optional<std::string>& session) {
  std::vector<std::shared_ptr<Connection>> calling;
  for (const auto& connection : listener.connections) {
    if (connection != from && !connection->closed && connection->waiting &&
        connection->waiting_id == request_id && connection->waiting_session == session) {
      calling.push_back(connection);
    }
  }
  if (calling.empty()) return;
  std::vector<LoopbackPair> pairs{from->ends};
  for (const auto& connection : calling) pairs.push_back(connection->ends);
  const std::vector<PeerSource> sources = listener.peers.sources(pairs);
  if (sources[0].gone()) return;
  std::shared_ptr<Connection> meant;
  size_t matching = 0;
  for (size_t i = 0; i < calling.size(); ++i) {
    calling[i]->source = sources[i + 1];
    if (sources[i + 1] == sources[0]) {
      meant = calling[i];
      ++matching;
    }
  }
  if (matching != 1) return;
  meant->waiting->cancelled = true;
  meant->waiting->timer.cancel();
  meant->slot.reset();
  std::lock_guard lock(inner.mu);
  inner.pending.erase(meant->waiting_request);
}

// Answers, then reads and drops what the client still sends for a moment,
// so that closing does not reset the connection before the answer is read.
asio::awaitable<void> linger_and_close(Connection& connection) {
  if (connection.closed) co_return;
  connection.wait_from_now();
  beast::error_code ec;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  connection.stream.expires_after(kLinger);
  char scratch[4096];
  for (;;) {
    auto [read_ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (read_ec) break;
  }
  connection.close();
}

asio::awaitable<void> serve(std::shared_ptr<Listener> listener,
                            std::shared_ptr<Connection> connection, std::shared_ptr<Inner> inner,
                            RequestSink sink) {
  struct Cleanup {
    ~Cleanup() {
      connection->slot.reset();
      connection->close();
      listener->connections.erase(connection);
    }
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> connection;
  } cleanup{listener, connection};
  const Limits& limits = inner->limits;

  beast::flat_buffer buffer;
  while (!connection->closed) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // the limit applies once the head is checked
    connection->wait_from_now();
    connection->stream.expires_after(limits.head_wait);
    auto [head_ec, head_n] =
        co_await http::async_read_header(connection->stream, buffer, parser, kNoThrow);
    if (head_ec || connection->closed) break;
    connection->idle = false;
    connection->stream.expires_never();
    // A Content-Length over the limit is known with the head; the head's own
    // checks still come first.
    const bool too_large = parser.content_length().value_or(0) > limits.max_body_bytes;
    parser.body_limit(limits.max_body_bytes);

    Config snapshot;
    {
      std::lock_guard lock(inner->mu);
      snapshot = inner->config;
    }
    McpResponse answer;
    bool keep = false;
    // When every request slot is busy, only a notification is taken: it holds
    // no slot and waits for nothing. Refused like a new call, the
    // cancellations of an agent that stopped its calls at capacity could not
    // free them, and every client got 503 until the page's time-out. As many
    // bodies as there are slots may be read meanwhile to find the
    // notifications, which bounds what the reading costs.
    bool notifications_only = false;
    const HttpHead head = head_of(parser.get());
    if (std::optional<McpResponse> early = check_head(head, snapshot)) {
      answer = std::move(*early);
    } else if (too_large) {
      answer = plain_error(413, "Request body too large");
    } else if (listener->serving < limits.max_serving) {
      connection->slot.emplace(listener->serving);
    } else if (listener->reading_when_full < limits.max_serving) {
      connection->slot.emplace(listener->reading_when_full);
      notifications_only = true;
    } else {
      answer = busy();
    }
    if (connection->slot) {
      // The body has a time limit of its own: a client that trickles it would
      // hold a request slot for the connection's whole lifetime. At the limit
      // the read stops and the body counts as one that could not be read.
      asio::steady_timer body_deadline(listener->strand);
      body_deadline.expires_after(limits.body_wait);
      body_deadline.async_wait(
          asio::bind_executor(listener->strand, [connection](beast::error_code ec) {
            beast::error_code ignored;
            if (!ec) connection->stream.socket().cancel(ignored);
          }));
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(
            connection->stream, asio::buffer(kContinue, sizeof kContinue - 1), kNoThrow);
        if (ec) break;
      }
      auto [body_ec, body_n] =
          co_await http::async_read(connection->stream, buffer, parser, kNoThrow);
      body_deadline.cancel();
      if (connection->closed) break;
      if (body_ec) {
        answer = plain_error(413, "Request body too large");
      } else {
        keep = parser.get().keep_alive();
        auto outcome = handle_message(parser.get().body());
        if (auto* note = std::get_if<Notification>(&outcome)) {
          if (note->cancels) {
            cancel_call(*listener, *inner, connection, *note->cancels, session_of(head));
          }
          answer = no_response();
        } else if (notifications_only) {
          answer = busy();
          keep = false;
        } else if (auto* now = std::get_if<McpResponse>(&outcome)) {
          answer = std::move(*now);
        } else {
          answer = co_await call_tool(std::move(std::get<ToolCall>(outcome)), session_of(head),
                                      snapshot, inner, sink, *connection, buffer, listener->strand);
        }
      }
    }
    if (connection->closed) break;

    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    if (answer.json_headers) {
      res.insert("content-type", "application/json");
      res.insert("cache-control", "no-store");
    }
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    // Keep-alive only while a further request could still finish inside the
    // connection's lifetime; the client learns how long it may wait before
    // sending it (the head wait at most).
    const auto age = std::chrono::steady_clock::now() - connection->accepted;
    const auto left =
        std::min(std::chrono::floor<std::chrono::seconds>(limits.keep_alive_window - age).count(),
                 std::chrono::floor<std::chrono::seconds>(limits.head_wait).count());
    if (keep && left < 1) keep = false;
    if (keep) res.insert("keep-alive", "timeout=" + std::to_string(left));
    res.keep_alive(keep);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    auto [write_ec, write_n] = co_await http::async_write(connection->stream, res, kNoThrow);
    connection->slot.reset();
    if (write_ec) break;
    if (!keep) {
      co_await linger_and_close(*connection);
      break;
    }
  }
}

asio::awaitable<void> watch_lifetime(std::shared_ptr<Connection> connection,
                                     std::chrono::milliseconds lifetime) {
  connection->deadline.expires_at(connection->accepted + lifetime);
  auto [ec] = co_await connection->deadline.async_wait(kNoThrow);
  if (!ec) connection->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, std::shared_ptr<Inner> inner,
                                  RequestSink sink) {
  asio::steady_timer pause(listener->strand);
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kNoThrow);
    if (ec) break;
    // The newcomer waits, unread, until there is room for it; those behind
    // it wait in the system's queue.
    while (listener->acceptor.is_open() && !make_room(*listener, inner->limits.max_waiting)) {
      pause.expires_at(listener->next_lookup);
      (void)co_await pause.async_wait(kNoThrow);
    }
    if (!listener->acceptor.is_open()) break;
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->ends = ends_of(connection->stream.socket());
    connection->wait_from_now();
    listener->connections.insert(connection);
    asio::co_spawn(listener->strand, serve(listener, connection, inner, sink), asio::detached);
    asio::co_spawn(listener->strand, watch_lifetime(connection, inner->limits.connection_lifetime),
                   asio::detached);
  }
  listener->finished = true;
  beast::error_code ignored;
  listener->acceptor.close(ignored);
  // Copies: closing ends the tasks, which leave the set.
  for (const auto& connection : std::set(listener->connections)) connection->close();
}

}  // namespace

McpRuntime::McpRuntime(int threads) {
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < threads; ++i) {
    threads_.push_back(start_named_thread("mcp-endpoint", [this] { ioc_.run(); }));
  }
}

McpRuntime::~McpRuntime() {
  work_.reset();
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
}

PendingSender::~PendingSender() {
  if (sent_) return;
  asio::post(strand_, [slot = slot_] { slot->timer.cancel(); });
}

void PendingSender::send(Json value) {
  sent_ = true;
  asio::post(strand_, [slot = slot_, value = std::move(value)]() mutable {
    slot->value = std::move(value);
    slot->timer.cancel();
  });
}

Result<std::unique_ptr<BoundSocket>> bind_loopback(asio::io_context& ioc, uint16_t port) {
  auto bound = std::make_unique<BoundSocket>(ioc);
  const tcp::endpoint where(asio::ip::address_v4::loopback(), port);
  beast::error_code ec;
  bound->acceptor.open(where.protocol(), ec);
  if (!ec) bound->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) bound->acceptor.bind(where, ec);
  if (!ec) bound->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unavailable(ec.message());
  return bound;
}

std::shared_ptr<Listener> start_listener(asio::io_context& ioc, std::unique_ptr<BoundSocket> bound,
                                         std::shared_ptr<Inner> inner, RequestSink sink) {
  auto listener = std::make_shared<Listener>(asio::make_strand(ioc), std::move(bound->acceptor));
  asio::co_spawn(listener->strand, accept_loop(listener, std::move(inner), std::move(sink)),
                 asio::detached);
  return listener;
}

void abort_listener(const std::shared_ptr<Listener>& listener) {
  if (!listener) return;
  asio::post(listener->strand, [listener] {
    beast::error_code ignored;
    listener->acceptor.close(ignored);
    for (const auto& connection : std::set(listener->connections)) connection->close();
  });
}

bool listener_finished(const Listener& listener) { return listener.finished.load(); }

}  // namespace kavro::agents::desktop_mcp
