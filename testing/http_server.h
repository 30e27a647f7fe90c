// testing/http_server.h
// A loopback HTTP/1.1 server for tests: binds 127.0.0.1 on a free port and
// answers each request from a route table with a canned response, a redirect,
// or a handler's answer; anything else gets 404. Responses can be slowed,
// trickled, cut off or stalled, so clients' time-outs, size caps and
// broken-body handling can be shown against a real socket. Every request is
// recorded.
//
//   auto server = testing::HttpServer::start();
//   server->route("/file.txt", {.body = "hello"});
//   server->redirect("/old", "/file.txt");
//   server->route("/stall", {.body = "never", .stall_after_bytes = 0});
//   client.fetch({.url = server->url("/old")});
//   EXPECT_EQ(server->hits("/file.txt"), 1u);
//
// The server runs one thread of its own; every method is thread-safe. Each
// response closes its connection. A request with `Expect: 100-continue` gets
// "100 Continue" once its head is read. A stalled response holds its connection
// open, sending nothing, until the server is destroyed. With a certificate
// (testing/test_ca.h) it speaks HTTPS instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kavro::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct CannedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to announce instead of the body's size (a larger value
  // makes a cut-off body); no Content-Length at all when `close_delimited`.
  std::optional<uint64_t> declared_length;
  bool close_delimited = false;
  // Waits before the status line is sent.
  std::chrono::milliseconds head_delay{0};
  // Sends the body in pieces of this size with a pause between them (0 sends
  // it at once).
  size_t piece_bytes = 0;
  std::chrono::milliseconds piece_delay{0};
  // After this many body bytes, sends nothing more and keeps the connection
  // open until the server stops (0 stalls right after the head).
  std::optional<size_t> stall_after_bytes;
  // Sends nothing at all (not even the head) and keeps the connection open.
  bool stall_before_head = false;
  // After the body (or the part that `stall_after_bytes` lets through), the
  // connection is reset (TCP RST) instead of being closed cleanly.
  bool reset_after_body = false;
  // How long the reset waits after the body, so that the client has read
  // what came before it (a reset can discard data the peer has not read).
  std::chrono::milliseconds reset_delay{0};
  // Closes the connection at once, without a status line (a dropped
  // connection as the client sees it).
  bool drop_connection = false;
};

struct HttpServerOptions {
  // HTTPS when both are set (PEM).
  std::string certificate_pem;
  std::string private_key_pem;
};

using RequestHandler = std::function<CannedResponse(const RecordedRequest&)>;

class HttpServer {
 public:
  // Fails with the socket's error when it cannot bind.
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (https:// with TLS) followed by `path`.
  std::string url(const std::string& path = "") const;

  // Routes match the request's path (the query is ignored), exactly; a later
  // route for the same path replaces the earlier one.
  void route(const std::string& path, CannedResponse response);
  void route(const std::string& path, RequestHandler handler);
  // Answers every request no route matches (instead of 404); for fakes that
  // match path patterns themselves.
  void fallback(RequestHandler handler);
  // Answers `status` with `Location: <to>` (a path or a full URL).
  void redirect(const std::string& from, const std::string& to, int status = 302);

  std::vector<RecordedRequest> requests() const;
  size_t hits(const std::string& path) const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing
