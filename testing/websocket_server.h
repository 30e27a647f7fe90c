// testing/websocket_server.h
// A loopback WebSocket server for tests: binds 127.0.0.1 (or another loopback
// address) on a free port, plain or TLS (with a certificate from
// testing/test_ca.h). It scripts the upgrade answer (101 or an HTTP refusal),
// frames sent on connect and in reply to received frames, silence (stops
// reading, so pings go unanswered), close frames and bare TCP drops; and it
// records every upgrade request, frame and ping. Tests can also push frames
// to a connection at any time.
//
// The server runs one I/O thread; every method is thread-safe. Script
// callbacks run on that thread and must not call back into the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kavro::testing {

struct WsAction {
  enum class Kind { kText, kBinary, kClose, kDrop, kSilence };
  Kind kind = Kind::kText;
  std::string data;  // message bytes, or the close reason
  uint16_t code = 1000;

  static WsAction text(std::string t) { return {Kind::kText, std::move(t)}; }
  static WsAction binary(std::string b) { return {Kind::kBinary, std::move(b)}; }
  static WsAction close(uint16_t code, std::string reason) {
    return {Kind::kClose, std::move(reason), code};
  }
  static WsAction drop() { return {Kind::kDrop, {}}; }
  static WsAction silence() { return {Kind::kSilence, {}}; }
};

struct WsReceived {
  enum class Kind { kText, kBinary, kPing, kClose };
  size_t connection = 0;  // 0-based, in accept order
  Kind kind = Kind::kText;
  std::string data;
};

struct WsUpgrade {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct WebSocketServerOptions {
  // TLS when both are set (PEM).
  std::string certificate_pem;
  std::string private_key_pem;
  // The loopback address to listen on (any of 127.0.0.0/8 is this machine's).
  std::string bind_address = "127.0.0.1";
};

class WebSocketServer {
 public:
  static Result<std::unique_ptr<WebSocketServer>> start(WebSocketServerOptions options = {});
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  uint16_t port() const;
  // "ws://<bind address>:<port><path>" (wss:// with TLS).
  std::string url(const std::string& path = "/") const;

  // The HTTP status answered to the next upgrades (101 accepts; anything else
  // refuses with that status and closes).
  void set_handshake_status(int status);
  // Actions run right after an accepted upgrade, and after each received
  // text or binary frame.
  void on_connect(std::function<std::vector<WsAction>(size_t connection)> script);
  void on_frame(std::function<std::vector<WsAction>(const WsReceived& frame)> script);
  // Runs actions on a connection now (ignored when it has ended).
  void act(size_t connection, std::vector<WsAction> actions);

  std::vector<WsUpgrade> upgrades() const;
  std::vector<WsReceived> received() const;
  size_t connections() const;
  // Waits until `done(received())` holds or `timeout` passes; the last answer.
  bool wait_until(const std::function<bool(const std::vector<WsReceived>&)>& done,
                  std::chrono::milliseconds timeout) const;
  bool wait_for_connections(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit WebSocketServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::testing
