// agents/mcp_server.h
// The agent endpoint's sockets (Boost.Asio/Beast with C++20 coroutines): the
// endpoint's threads, the shared `Inner` record, the one-shot hand-over of a
// tool result, and the listener with its accept loop and connection tasks.
// Threading: everything of one listener (acceptor, connections, waiting
// calls) runs on that listener's strand; `Inner` is guarded by `Inner::mu`,
// held only for copies, insertions and removals. Internal to agents/.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/mcp_config.h"
#include "agents/mcp_state.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::agents::desktop_mcp {

// The io_context and its threads; stopping joins them.
class McpRuntime {
 public:
  explicit McpRuntime(int threads);
  ~McpRuntime();
  boost::asio::io_context& context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Where a waiting call finds its answer; touched on its strand only.
struct CallSlot {
  explicit CallSlot(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;  // cancelled when the answer comes or the sender is dropped
  std::optional<Json> value;
  bool cancelled = false;  // by its client's `notifications/cancelled`
};

// The sending half: send() delivers once; dropping it unsent wakes the
// waiting call without a value. Safe from any thread (work goes to the strand).
class PendingSender {
 public:
  PendingSender(std::shared_ptr<CallSlot> slot, boost::asio::any_io_executor strand)
      : slot_(std::move(slot)), strand_(std::move(strand)) {}
  ~PendingSender();
  PendingSender(const PendingSender&) = delete;
  PendingSender& operator=(const PendingSender&) = delete;
  void send(Json value);

 private:
  std::shared_ptr<CallSlot> slot_;
  boost::asio::any_io_executor strand_;
  bool sent_ = false;
};

struct Listener;

struct Inner {
  explicit Inner(Limits l) : limits(l), config(default_config()) {}
  const Limits limits;
  mutable std::mutex mu;  // guards the members below
  Config config;
  std::map<std::string, std::unique_ptr<PendingSender>> pending;
  std::shared_ptr<Listener> server;
  bool loaded = false;
};

// A bound, listening socket not yet serving.
struct BoundSocket {
  explicit BoundSocket(boost::asio::io_context& ioc) : acceptor(ioc) {}
  boost::asio::ip::tcp::acceptor acceptor;
};

// 127.0.0.1:`port` with SO_REUSEADDR (never SO_REUSEPORT); the system's
// text on failure.
Result<std::unique_ptr<BoundSocket>> bind_loopback(boost::asio::io_context& ioc, uint16_t port);

// Starts the accept loop on `bound`; calls go to `sink`.
std::shared_ptr<Listener> start_listener(boost::asio::io_context& ioc,
                                         std::unique_ptr<BoundSocket> bound,
                                         std::shared_ptr<Inner> inner, RequestSink sink);

// Closes the listener and drops every connection (requests in flight get no
// answer). Safe from any thread; returns at once.
void abort_listener(const std::shared_ptr<Listener>& listener);

// Whether the accept loop has ended (on an error or an abort).
bool listener_finished(const Listener& listener);

}  // namespace kavro::agents::desktop_mcp
