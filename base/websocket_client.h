// base/websocket_client.h
// One WebSocket client connection (RFC 6455 over Boost.Beast): wss:// with a
// verified certificate chain (the authorities of the rule in base/tls_trust.h),
// a checked host name and SNI; ws:// only to a loopback host
// (127.0.0.1, localhost, [::1]) without user info. Opening is bounded by a
// time limit and ends early when cancelled (a cancel flag, or the calling
// thread's runner stopping: base/thread_cancel.h); a refused upgrade reports
// the server's HTTP status.
//
// Each connection runs its own I/O thread. Received messages, pings, pongs, the
// close and any failure reach the EventHandler on that thread, in order; the
// last event is always kClosed or kError. send_*/ping/close are thread-safe
// and never block: they queue for the I/O thread, up to max_queued_bytes of
// messages. A burst within that bound is normal; frames sent as droppable
// (live audio) are dropped, oldest first, only when the queue is full and the
// connection is stalled (no write finished for stall_limit). The destructor
// drops the socket and joins the thread; the handler is not called after the
// destructor returns (nor from within it). To end cleanly, close() and then
// wait_ended() (bounded) before destroying the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kavro {

struct WebSocketOptions {
  std::string url;  // ws://host[:port]/path?query or wss://...
  std::vector<std::pair<std::string, std::string>> headers;  // extra upgrade-request headers
  std::chrono::milliseconds open_timeout{15000};
  size_t max_message_bytes = 16u << 20;
  // The most message bytes that may wait to be written (pings and the close
  // frame always fit; a single message larger than this is taken when nothing
  // waits). Callers that stream size it by time: seconds times their rate.
  size_t max_queued_bytes = 4u << 20;
  // The most messages that may wait to be written, whatever their size; 0
  // bounds them by bytes alone.
  size_t max_queued_messages = 0;
  // Frames wait and no write has finished for this long: the connection is
  // stalled, and droppable frames make room for new ones.
  std::chrono::milliseconds stall_limit{5000};
  // Set from any thread to end the opening (it fails as cancelled). The
  // opening also ends so once the flag bound to the calling thread is set
  // (thread_cancel_requested()), as HttpClient's transfers do.
  const std::atomic<bool>* cancel = nullptr;
  // The name of the connection's I/O thread (base/thread_name.h): whose
  // connection it is.
  std::string thread_name = "websocket";
};

struct WebSocketEvent {
  enum class Kind { kText, kBinary, kPing, kPong, kClosed, kError };
  Kind kind = Kind::kText;
  std::string data;  // message bytes, ping/pong payload, close reason or error text
  uint16_t close_code =
      0;  // kClosed: the peer's code (1005 when it sent none, 1006 for a bare TCP end)
};

using WebSocketEventHandler = std::function<void(WebSocketEvent)>;

// Why an open failed: the text, and the HTTP status when the server answered
// the upgrade with something other than 101.
struct WebSocketOpenError {
  Status status;
  std::optional<int> http_status;
};

// The parts of a ws/wss URL; fails for anything else, for user info, and for
// ws:// to a host that is not loopback (is_loopback_host of base/url.h:
// "WebSocket address must use wss:// unless it is loopback").
struct WebSocketUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, "/" when empty
};
Result<WebSocketUrl> parse_websocket_url(std::string_view url);

class WebSocketConnection {
 public:
  // Blocks until the connection is open, refused, cancelled (status
  // kCancelled), or open_timeout passes. Events start only after this returns.
  static std::unique_ptr<WebSocketConnection> open(const WebSocketOptions& options,
                                                   WebSocketEventHandler handler,
                                                   WebSocketOpenError* error);
  virtual ~WebSocketConnection() = default;

  // "WebSocket send queue is full" or "WebSocket connection is closed".
  virtual Status send_text(std::string text) = 0;
  virtual Status send_binary(std::string bytes) = 0;
  // The same for frames that may be lost (live audio): on a stalled
  // connection with a full queue, the oldest droppable frames are dropped to
  // make room. A connection that writes is never made to drop anything.
  virtual Status send_text_droppable(std::string text) = 0;
  virtual Status send_binary_droppable(std::string bytes) = 0;
  // How many droppable frames were dropped so far.
  virtual uint64_t dropped_frames() const = 0;
  virtual Status ping(std::string payload) = 0;
  // Sends a close frame; the peer's answer ends the connection with kClosed.
  virtual Status close(uint16_t code, std::string reason) = 0;
  // Blocks until the last event (kClosed or kError) was reached or `limit`
  // passes; true when the connection has ended. After close(), this is the
  // wait for the peer's answer, so the close frame is on the wire (the peer
  // sees 1000, not an abnormal end) before the connection is destroyed.
  virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
  // The response headers of the upgrade.
  virtual const std::vector<std::pair<std::string, std::string>>& response_headers() const = 0;
};

}  // namespace kavro
