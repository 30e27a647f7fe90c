// base/websocket_client_test.cpp
// The WebSocket client against the loopback server: messages both ways,
// pings, refused upgrades, close frames and dropped sockets, and TLS with a
// throwaway CA (trusted, untrusted, wrong name).
#include "base/websocket_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/thread_cancel.h"
#include "testing/eventually.h"
#include "testing/silent_tcp_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/websocket_server.h"

namespace kavro {
namespace {

using namespace std::literals;
using testing::WsAction;
using testing::WsReceived;
using Kind = WebSocketEvent::Kind;

// Collects a connection's events.
class Events {
 public:
  WebSocketEventHandler handler() {
    return [this](WebSocketEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // The first event of `kind`, waiting up to 5 s.
  std::optional<WebSocketEvent> wait_for(Kind kind) {
    std::unique_lock lock(mu_);
    std::optional<WebSocketEvent> found;
    cv_.wait_for(lock, 5s, [&] {
      for (const auto& e : events_) {
        if (e.kind == kind) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<WebSocketEvent> all() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WebSocketEvent> events_;
};

TEST(WebSocketUrl, Parsing) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://open.example.com/ws?x=1", "open.example.com", "443", "/ws?x=1"},
      {"wss://H.example:8443", "h.example", "8443", "/"},
      {"ws://127.0.0.1:9000/d", "127.0.0.1", "9000", "/d"},
      {"ws://localhost?a=b#frag", "localhost", "80", "/?a=b"},
      {"ws://[::1]:81/", "::1", "81", "/"},
      {"ws://127.0.0.10:9/d", "127.0.0.10", "9", "/d"},
      {"ws://127.0.0.1000/", nullptr, nullptr, nullptr},
      {"ws://localhost.attacker.example/", nullptr, nullptr, nullptr},
      {"ws://127.0.0.1.example.net/", nullptr, nullptr, nullptr},
      {"ws://localhost@evil/", nullptr, nullptr, nullptr},
      {"wss://user@host/", nullptr, nullptr, nullptr},
      {"http://127.0.0.1/", nullptr, nullptr, nullptr},
      {"wss://host:99999/", nullptr, nullptr, nullptr},
      {"wss://:80/", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result<WebSocketUrl> url = parse_websocket_url(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.status().message();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(WebSocketClient, MessagesPingsAndClose) {
  auto server = testing::WebSocketServer::start().value();
  server->on_connect([](size_t) { return std::vector<WsAction>{WsAction::binary("\x00\x01hi"s)}; });
  server->on_frame([](const WsReceived& r) {
    if (r.data == "bye") return std::vector<WsAction>{WsAction::close(4031, "go away")};
    return std::vector<WsAction>{WsAction::text("echo:" + r.data)};
  });
  Events events;
  WebSocketOpenError error;
  auto conn = WebSocketConnection::open(
      {.url = server->url("/ws?service_id=7"), .headers = {{"X-Test", "1"}}}, events.handler(),
      &error);
  ASSERT_TRUE(conn) << error.status.message();

  std::optional<WebSocketEvent> binary = events.wait_for(Kind::kBinary);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->data, "\x00\x01hi"s);
  ASSERT_TRUE(conn->send_text("one").ok());
  std::optional<WebSocketEvent> text = events.wait_for(Kind::kText);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, "echo:one");
  ASSERT_TRUE(conn->ping("p1").ok());
  std::optional<WebSocketEvent> pong = events.wait_for(Kind::kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "p1");

  ASSERT_TRUE(conn->send_text("bye").ok());
  std::optional<WebSocketEvent> closed = events.wait_for(Kind::kClosed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->close_code, 4031);
  EXPECT_EQ(closed->data, "go away");
  EXPECT_FALSE(conn->send_text("late").ok());

  ASSERT_EQ(server->upgrades().size(), 1u);
  EXPECT_EQ(server->upgrades()[0].target, "/ws?service_id=7");
  EXPECT_EQ(server->upgrades()[0].header("x-test"), "1");
  std::vector<WsReceived> got = server->received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[1].kind, WsReceived::Kind::kPing);
  EXPECT_EQ(got[1].data, "p1");
}

// The TCP_NODELAY option of this process's own socket connected to `port`
// on loopback; nothing when there is none.
std::optional<int> nodelay_of_socket_to(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    int value = 0;
    socklen_t size = sizeof(value);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) return value;
  }
  return std::nullopt;
}

// Small frames (live audio, events) leave at once, without waiting for the
// peer's acknowledgement of the one before.
TEST(WebSocketClient, ConnectionsSendWithoutDelay) {
  auto server = testing::WebSocketServer::start().value();
  Events events;
  WebSocketOpenError error;
  auto conn = WebSocketConnection::open({.url = server->url("/")}, events.handler(), &error);
  ASSERT_TRUE(conn) << error.status.message();
  EXPECT_EQ(nodelay_of_socket_to(server->port()), std::optional<int>(1));
}

TEST(WebSocketClient, RefusedUpgradeGivesTheStatus) {
  auto server = testing::WebSocketServer::start().value();
  for (int status : {401, 429, 503}) {
    server->set_handshake_status(status);
    Events events;
    WebSocketOpenError error;
    auto conn = WebSocketConnection::open({.url = server->url()}, events.handler(), &error);
    EXPECT_FALSE(conn);
    EXPECT_EQ(error.http_status, status);
    EXPECT_EQ(error.status.message(),
              "WebSocket upgrade refused with HTTP " + std::to_string(status));
  }
}

TEST(WebSocketClient, DroppedSocketAndClientClose) {
  auto server = testing::WebSocketServer::start().value();
  {
    Events events;
    WebSocketOpenError error;
    auto conn = WebSocketConnection::open({.url = server->url()}, events.handler(), &error);
    ASSERT_TRUE(conn) << error.status.message();
    server->act(0, {WsAction::drop()});
    std::optional<WebSocketEvent> closed = events.wait_for(Kind::kClosed);
    ASSERT_TRUE(closed) << (events.all().empty() ? "" : events.all().back().data);
    EXPECT_EQ(closed->close_code, 1006);
  }
  Events events;
  WebSocketOpenError error;
  auto conn = WebSocketConnection::open({.url = server->url()}, events.handler(), &error);
  ASSERT_TRUE(conn) << error.status.message();
  ASSERT_TRUE(conn->close(1000, "done").ok());
  std::optional<WebSocketEvent> closed = events.wait_for(Kind::kClosed);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(server->wait_until(
      [](const std::vector<WsReceived>& r) {
        return !r.empty() && r.back().kind == WsReceived::Kind::kClose;
      },
      5s));
  EXPECT_EQ(server->received().back().data, "1000 done");
}

TEST(WebSocketClient, CloseThenWaitPutsTheCloseFrameOnTheWireBeforeTheEnd) {
  auto server = testing::WebSocketServer::start().value();
  for (int round = 0; round < 5; ++round) {
    Events events;
    WebSocketOpenError error;
    auto conn = WebSocketConnection::open({.url = server->url()}, events.handler(), &error);
    ASSERT_TRUE(conn) << error.status.message();
    ASSERT_TRUE(conn->send_binary(std::string(640, 'a')).ok());
    ASSERT_TRUE(conn->close(1000, "").ok());
    EXPECT_TRUE(conn->wait_ended(10s));
    conn.reset();  // right away, as a task that ends does
    EXPECT_TRUE(server->wait_until(
        [&](const std::vector<WsReceived>& r) {
          return std::count_if(r.begin(), r.end(), [&](const WsReceived& f) {
                   return f.connection == static_cast<size_t>(round) &&
                          f.kind == WsReceived::Kind::kClose && f.data == "1000 ";
                 }) == 1;
        },
        5s))
        << round;
  }
  // A connection that has ended does not wait.
  Events events;
  WebSocketOpenError error;
  auto conn = WebSocketConnection::open({.url = server->url()}, events.handler(), &error);
  ASSERT_TRUE(conn) << error.status.message();
  EXPECT_FALSE(conn->wait_ended(0ms));
  server->act(5, {WsAction::drop()});
  EXPECT_TRUE(conn->wait_ended(10s));
}

// The send queue is bounded in bytes; a peer that stops reading fills the
// kernel's buffers and then the queue. Only a stalled connection drops
// (droppable frames, oldest first); a writing one refuses instead.
TEST(WebSocketClient, OnlyAStalledConnectionDropsItsOldestDroppableFrames) {
  const std::string frame(64 << 10, 'a');
  for (bool stall_soon : {false, true}) {
    SCOPED_TRACE(stall_soon ? "stalls after 200 ms" : "never counts as stalled");
    auto server = testing::WebSocketServer::start().value();
    server->on_connect([](size_t) { return std::vector<WsAction>{WsAction::silence()}; });
    Events events;
    WebSocketOpenError error;
    WebSocketOptions options{.url = server->url()};
    options.max_queued_bytes = 4 * frame.size();
    options.stall_limit = stall_soon ? 200ms : 10min;
    auto conn = WebSocketConnection::open(options, events.handler(), &error);
    ASSERT_TRUE(conn) << error.status.message();
    // A burst within the bound is taken at once.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(conn->send_binary_droppable(frame).ok()) << i;
    // Audio keeps coming until the queue is full; a stalled connection then
    // takes the newest frame in place of the oldest (a full queue refuses
    // until the stall has lasted its limit).
    Status last;
    const bool full = testing::eventually(
        [&] {
          last = conn->send_binary_droppable(frame);
          if (last.ok()) std::this_thread::sleep_for(5ms);
          return stall_soon ? last.ok() && conn->dropped_frames() > 0 : !last.ok();
        },
        30s);
    ASSERT_TRUE(full) << last.message();
    if (stall_soon) {
      // A frame that must not be lost still gets in once the connection is
      // stalled again (the kernel may take a little more meanwhile): audio
      // makes room.
      EXPECT_TRUE(testing::eventually([&] { return conn->send_text("voiceEnd").ok(); }, 10s));
    } else {
      EXPECT_EQ(last.message(), "WebSocket send queue is full");
      EXPECT_EQ(conn->dropped_frames(), 0u);
      EXPECT_EQ(conn->send_text("voiceEnd").message(), "WebSocket send queue is full");
    }
    // Pings and the close frame always fit.
    EXPECT_TRUE(conn->ping("").ok());
    EXPECT_TRUE(conn->close(1000, "").ok());
  }
}

// A queue bounded in messages refuses the next one once that many wait,
// far below its bound in bytes.
TEST(WebSocketClient, AQueueBoundedInMessagesRefusesOnceThatManyWait) {
  const std::string frame(256 << 10, 'a');
  auto server = testing::WebSocketServer::start().value();
  server->on_connect([](size_t) { return std::vector<WsAction>{WsAction::silence()}; });
  Events events;
  WebSocketOpenError error;
  WebSocketOptions options{.url = server->url()};
  options.max_queued_bytes = size_t{64} << 20;
  options.max_queued_messages = 4;
  options.stall_limit = 10min;
  auto conn = WebSocketConnection::open(options, events.handler(), &error);
  ASSERT_TRUE(conn) << error.status.message();
  // The peer reads nothing: the kernel's buffers fill (a few MiB on
  // loopback), then the queue.
  size_t accepted = 0;
  Status last;
  ASSERT_TRUE(testing::eventually(
      [&] {
        last = conn->send_binary(frame);
        if (last.ok()) ++accepted;
        return !last.ok();
      },
      30s));
  EXPECT_EQ(last.message(), "WebSocket send queue is full");
  EXPECT_LT(accepted * frame.size(), options.max_queued_bytes / 2);
  // Pings and the close frame always fit.
  EXPECT_TRUE(conn->ping("").ok());
  EXPECT_TRUE(conn->close(1000, "").ok());
}

TEST(WebSocketClient, NothingListeningFailsToOpen) {
  uint16_t port;
  {
    auto server = testing::WebSocketServer::start().value();
    port = server->port();
  }
  Events events;
  WebSocketOpenError error;
  auto conn = WebSocketConnection::open({.url = "ws://127.0.0.1:" + std::to_string(port) + "/"},
                                        events.handler(), &error);
  EXPECT_FALSE(conn);
  EXPECT_FALSE(error.status.ok());
  EXPECT_FALSE(error.http_status);
}

// A peer that takes the connection and never answers the upgrade holds the
// opening until its limit (here far past the test's own) unless it is
// cancelled: by the caller's flag, or by the runner of the calling thread
// stopping. Either ends the opening as cancelled, and the peer's connection
// is dropped.
TEST(WebSocketClient, ACancelEndsAnOpeningThatASilentPeerHolds) {
  enum class Way { kFlag, kThreadRunner };
  for (Way way : {Way::kFlag, Way::kThreadRunner}) {
    SCOPED_TRACE(way == Way::kFlag ? "cancel flag" : "the thread's runner stops");
    testing::SilentTcpServer peer;
    ASSERT_TRUE(peer.ok());
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
      peer.hold(1, 30s);
      cancel = true;
    });
    Events events;
    WebSocketOpenError error;
    WebSocketOptions options{.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/",
                             .open_timeout = std::chrono::hours(1)};
    std::unique_ptr<WebSocketConnection> conn;
    if (way == Way::kFlag) {
      options.cancel = &cancel;
      conn = WebSocketConnection::open(options, events.handler(), &error);
    } else {
      ThreadCancelScope scope(&cancel);
      conn = WebSocketConnection::open(options, events.handler(), &error);
    }
    canceller.join();
    EXPECT_FALSE(conn);
    EXPECT_EQ(error.status.code(), StatusCode::kCancelled);
    EXPECT_EQ(error.status.message(), "WebSocket opening cancelled");
    EXPECT_FALSE(error.http_status);
    EXPECT_TRUE(testing::eventually([&] { return peer.still_open() == 0; }, 10s));
    EXPECT_EQ(events.all().size(), 0u);
  }
}

TEST(WebSocketClient, TlsChecksChainAndName) {
  testing::TempDir dir;
  testing::TestCa ca = testing::TestCa::create().value();
  ASSERT_TRUE(ca.write_ca_file(dir / "ca.pem").ok());
  testing::TestCertificate good = ca.issue({"127.0.0.1", "localhost"}).value();
  testing::TestCertificate other = ca.issue({"other.example"}).value();
  auto server =
      testing::WebSocketServer::start({good.certificate_pem, good.private_key_pem}).value();
  auto wrong_name =
      testing::WebSocketServer::start({other.certificate_pem, other.private_key_pem}).value();
  server->on_frame(
      [](const WsReceived& r) { return std::vector<WsAction>{WsAction::text(r.data)}; });

  const char* saved = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Without the CA: refused.
  setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
  {
    Events events;
    WebSocketOpenError error;
    EXPECT_FALSE(WebSocketConnection::open({.url = server->url()}, events.handler(), &error));
    EXPECT_NE(error.status.message().find("TLS handshake"), std::string::npos)
        << error.status.message();
  }
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  {
    Events events;
    WebSocketOpenError error;
    auto conn = WebSocketConnection::open({.url = server->url()}, events.handler(), &error);
    ASSERT_TRUE(conn) << error.status.message();
    ASSERT_TRUE(conn->send_text("secure").ok());
    std::optional<WebSocketEvent> text = events.wait_for(Kind::kText);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data, "secure");
  }
  {
    Events events;
    WebSocketOpenError error;
    EXPECT_FALSE(WebSocketConnection::open({.url = wrong_name->url()}, events.handler(), &error));
    EXPECT_NE(error.status.message().find("TLS handshake"), std::string::npos)
        << error.status.message();
  }
  if (previous) {
    setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace kavro
