// store/media_endpoint_test.cpp
// The loopback endpoint over real sockets, with a raw HTTP client so that the
// exact bytes on the wire are checked.
#include "store/media_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "store/pattern_bytes_test_support.h"
#include "testing/temp_dir.h"

namespace kavro::local_media {
namespace {
namespace fs = std::filesystem;
using kavro::testing::TempDir;
using kavro::testing::write_file;

using test::pattern_bytes;

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the peer sends until it closes the connection (or up to `limit`
// bytes). A peer that goes silent for a minute ends the read too, so that a
// fault cannot hang the test run.
std::string read_until_closed(int fd, size_t limit = SIZE_MAX) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), limit - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class MediaEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path rec = tmp_.path() / "rec" / "s1";
    write_file(rec / "playback.wav", pattern_bytes(0, 1000));
    write_file(rec / "mic.wav", pattern_bytes(0, 1000));
    write_file(tmp_.path() / "data" / "local-transcriptions" / "index.json",
               R"([{"id": "local:live:abc", "sourcePath": ")" + (rec / "playback.wav").string() +
                   R"(", "trackManifest": {"tracks": [{"file": "mic.wav"}]}}])");
    start_endpoint(std::chrono::seconds(2));
  }

  // (Re)starts the endpoint with this time for a request head.
  void start_endpoint(std::chrono::milliseconds request_timeout) {
    endpoint_.reset();
    auto started = MediaEndpoint::start(
        LocalMediaHandler(AppPaths::under(tmp_.path()), "kavro://localhost"), 2, request_timeout);
    ASSERT_TRUE(started.ok()) << started.error();
    endpoint_ = std::move(*started);
    host_ = "127.0.0.1:" + std::to_string(endpoint_->port());
    // http://127.0.0.1:<port>/<token>/...
    const std::string url = endpoint_->media_url("x");
    token_ = url.substr(url.find('/', 7) + 1, 32);
  }

  // Sends `request` on a fresh connection and returns all that comes back.
  std::string exchange(const std::string& request) {
    UniqueFd fd = connect_to(endpoint_->port());
    EXPECT_TRUE(fd.valid());
    send_all(fd.get(), request);
    return read_until_closed(fd.get());
  }

  std::string request(std::string_view method, std::string_view target, std::string_view extra,
                      std::optional<std::string> host = std::nullopt) {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: " + host.value_or(host_) + "\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n";
  }

  std::string target_of(const std::string& url) { return url.substr(url.find('/', 7)); }

  TempDir tmp_;
  std::unique_ptr<MediaEndpoint> endpoint_;
  std::string host_;
  std::string token_;
};

TEST_F(MediaEndpointTest, MediaUrlForm) {
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{32}"))) << token_;
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint_->port()) + "/" + token_;
  EXPECT_EQ(endpoint_->media_url("local:live:abc"), base + "/local%3Alive%3Aabc");
  EXPECT_EQ(endpoint_->media_url("local:live:abc", "mic.wav", "2025-01-31T08:15:09.007Z"),
            base + "/local%3Alive%3Aabc/mic%2Ewav?v=2025%2D01%2D31T08%3A15%3A09%2E007Z");
  EXPECT_EQ(endpoint_->media_url("local:1", "", ""), base + "/local%3A1?v=");
}

TEST_F(MediaEndpointTest, RangeRequestWithTheToken) {
  const std::string target = target_of(endpoint_->media_url("local:live:abc", "mic.wav", "1"));
  EXPECT_EQ(exchange(request("GET", target, "Range: bytes=100-199\r\n")),
            "HTTP/1.1 206 Partial Content\r\n"
            "Access-Control-Allow-Origin: kavro://localhost\r\n"
            "Content-Type: audio/wav\r\n"
            "Accept-Ranges: bytes\r\n"
            "Content-Length: 100\r\n"
            "Content-Range: bytes 100-199/1000\r\n"
            "Connection: close\r\n\r\n" +
                pattern_bytes(100, 100));
  // "localhost" names the same host.
  const std::string whole =
      exchange(request("GET", target, "", "LocalHost:" + std::to_string(endpoint_->port())));
  EXPECT_EQ(whole.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(whole.substr(whole.size() - 1000), pattern_bytes(0, 1000));
}

TEST_F(MediaEndpointTest, KeptAliveHeadHasNoBody) {
  const std::string target = target_of(endpoint_->media_url("local:live:abc"));
  UniqueFd fd = connect_to(endpoint_->port());
  ASSERT_TRUE(fd.valid());
  // HEAD, then a GET on the same connection: the HEAD answer carries no body,
  // or the second answer would not follow its header directly.
  send_all(fd.get(), "HEAD " + target + " HTTP/1.1\r\nHost: " + host_ +
                         "\r\nRange: bytes=10-19\r\n\r\n" +
                         request("GET", target, "Range: bytes=990-\r\n"));
  const std::string head_answer =
      "HTTP/1.1 206 Partial Content\r\n"
      "Access-Control-Allow-Origin: kavro://localhost\r\n"
      "Content-Type: audio/wav\r\n"
      "Accept-Ranges: bytes\r\n"
      "Content-Length: 10\r\n"
      "Content-Range: bytes 10-19/1000\r\n\r\n";
  const std::string get_answer =
      "HTTP/1.1 206 Partial Content\r\n"
      "Access-Control-Allow-Origin: kavro://localhost\r\n"
      "Content-Type: audio/wav\r\n"
      "Accept-Ranges: bytes\r\n"
      "Content-Length: 10\r\n"
      "Content-Range: bytes 990-999/1000\r\n"
      "Connection: close\r\n\r\n" +
      pattern_bytes(990, 10);
  EXPECT_EQ(read_until_closed(fd.get()), head_answer + get_answer);
}

TEST_F(MediaEndpointTest, Refusals) {
  const std::string target = target_of(endpoint_->media_url("local:live:abc"));
  const std::string media_path = target.substr(1 + token_.size());  // "/local%3A..."
  std::string wrong_token = token_;
  wrong_token[5] = wrong_token[5] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(endpoint_->port());
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string not_allowed =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"no token", request("GET", media_path, ""), not_found},
      {"wrong token", request("GET", "/" + wrong_token + media_path, ""), not_found},
      {"token prefix", request("GET", "/" + token_.substr(0, 31) + media_path, ""), not_found},
      {"token not first", request("GET", "/x/" + token_ + media_path, ""), not_found},
      {"absolute form", request("GET", "http://" + host_ + target, ""), not_found},
      {"foreign host", request("GET", target, "", "evil.example:" + port), forbidden},
      {"foreign host, no port", request("GET", target, "", "127.0.0.1"), forbidden},
      {"other port", request("GET", target, "", "127.0.0.1:1"), forbidden},
      {"host suffix", request("GET", target, "", "x127.0.0.1:" + port), forbidden},
      {"two hosts", request("GET", target, "Host: " + host_ + "\r\n"), forbidden},
      {"no host", "GET " + target + " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"post", request("POST", target, "Content-Length: 2\r\n") + "hi", not_allowed},
      {"put", request("PUT", target, ""), not_allowed},
      {"options", request("OPTIONS", target, ""), not_allowed},
      {"post without token", request("POST", media_path, ""), not_found},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.name;
}

TEST_F(MediaEndpointTest, HandlerFailuresAreFramed) {
  // The handler's 404 says why in a short text, framed by its length.
  const std::string target = target_of(endpoint_->media_url("local:unknown"));
  EXPECT_EQ(exchange(request("GET", target, "")),
            "HTTP/1.1 404 Not Found\r\n"
            "Access-Control-Allow-Origin: kavro://localhost\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 22\r\n"
            "Connection: close\r\n\r\n"
            "Missing local media id");
  // A recording of no bytes has nothing to read: 500, as on the custom scheme.
  const fs::path rec = tmp_.path() / "rec" / "s2";
  write_file(rec / "playback.wav", "");
  write_file(
      tmp_.path() / "data" / "local-transcriptions" / "index.json",
      R"([{"id": "local:empty", "sourcePath": ")" + (rec / "playback.wav").string() + R"("}])");
  const std::string empty = target_of(endpoint_->media_url("local:empty"));
  for (const char* range : {"", "Range: bytes=0-\r\n"}) {
    EXPECT_EQ(exchange(request("GET", empty, range)),
              "HTTP/1.1 500 Internal Server Error\r\n"
              "Access-Control-Allow-Origin: kavro://localhost\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 31\r\n"
              "Connection: close\r\n\r\n"
              "Local media file cannot be read")
        << range;
  }
}

TEST_F(MediaEndpointTest, ConcurrentRangeRequests) {
  write_file(tmp_.path() / "rec" / "s1" / "playback.wav", pattern_bytes(0, 300000));
  const std::string target = target_of(endpoint_->media_url("local:live:abc"));
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const size_t start = static_cast<size_t>(t * 30011 + i * 7919);
        const std::string answer =
            exchange(request("GET", target, "Range: bytes=" + std::to_string(start) + "-\r\n"));
        const size_t length = 300000 - start;
        const std::string range =
            "Content-Range: bytes " + std::to_string(start) + "-299999/300000";
        if (answer.find(range) != std::string::npos && answer.size() > length &&
            answer.substr(answer.size() - length) == pattern_bytes(start, length)) {
          ++good;
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(good.load(), 80);
}

// True once the peer has closed `fd` (end of stream or reset) within
// `deadline`; what it sends first is skipped.
bool closed_by_peer(int fd, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
}

// When the peer closed each of `fds` (end of stream or reset), as seen here
// while all are watched at once; nothing for one still open at `deadline`.
std::vector<std::optional<std::chrono::steady_clock::time_point>> close_times(
    const std::vector<UniqueFd>& fds, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::optional<std::chrono::steady_clock::time_point>> closed(fds.size());
  std::vector<pollfd> open;
  std::vector<size_t> index;
  for (size_t i = 0; i < fds.size(); ++i) {
    open.push_back({fds[i].get(), POLLIN, 0});
    index.push_back(i);
  }
  char buffer[4096];
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        ::poll(open.data(), open.size(), static_cast<int>(left.count())) <= 0) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    for (size_t k = open.size(); k-- > 0;) {
      if (open[k].revents == 0) continue;
      if (::recv(open[k].fd, buffer, sizeof(buffer), 0) > 0) continue;  // skipped
      closed[index[k]] = now;
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
      index.erase(index.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return closed;
}

// 200 connections that never send a token: half say nothing, half send a
// head that never ends.
std::vector<UniqueFd> idle_connections(std::uint16_t port,
                                       std::vector<std::chrono::steady_clock::time_point>* made) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    if (made) made->push_back(std::chrono::steady_clock::now());
    UniqueFd fd = connect_to(port);
    EXPECT_TRUE(fd.valid()) << i;
    if (i % 2 == 1) send_all(fd.get(), "GET /");
    idle.push_back(std::move(fd));
  }
  return idle;
}

TEST_F(MediaEndpointTest, IdleConnectionsWithoutTheTokenDoNotStarveARealRequest) {
  // They may wait an hour for their head here, so none of them is closed
  // while the real requests are made, however long the machine takes: a
  // request that had to wait for a free place would never have one.
  start_endpoint(std::chrono::hours(1));
  const std::string target = target_of(endpoint_->media_url("local:live:abc", "mic.wav"));
  std::vector<UniqueFd> idle = idle_connections(endpoint_->port(), nullptr);
  // Real requests are still served at once.
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = exchange(request("GET", target, "Range: bytes=0-9\r\n"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    ASSERT_EQ(answer.substr(0, 29), "HTTP/1.1 206 Partial Content\r") << i;
    EXPECT_EQ(answer.substr(answer.size() - 10), pattern_bytes(0, 10));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("real request under 200 idle connections: median %.1f ms, slowest %.1f ms\n", ms[2],
              ms[4]);
  // Served while every idle one still waits for its head.
  size_t still_waiting = 0;
  for (const UniqueFd& fd : idle) {
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    still_waiting += ::poll(&p, 1, 0) == 0;
  }
  EXPECT_EQ(still_waiting, idle.size());
  // What was refused still is, and a head without the token ends its
  // connection even when it asks to keep it.
  UniqueFd refused = connect_to(endpoint_->port());
  send_all(refused.get(), "GET /nothing HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(read_until_closed(refused.get()),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // With two seconds for a head, as the program gives them, the idle ones
  // are closed once their two seconds are up, and not before.
  start_endpoint(std::chrono::seconds(2));
  std::vector<std::chrono::steady_clock::time_point> made;
  idle = idle_connections(endpoint_->port(), &made);
  const auto fault = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  const auto closed = close_times(idle, fault);
  for (size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(closed[i].has_value()) << i;
    EXPECT_GE(*closed[i] - made[i], std::chrono::milliseconds(1900)) << i;
  }
}

TEST_F(MediaEndpointTest, TheOldestWaitingConnectionGivesWayToNewOnes) {
  // Connections may wait an hour for their head here: one that closes was
  // pushed out by newer ones, never timed out.
  start_endpoint(std::chrono::hours(1));
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 266; ++i) {
    UniqueFd fd = connect_to(endpoint_->port());
    ASSERT_TRUE(fd.valid()) << i;
    idle.push_back(std::move(fd));
  }
  // Ten more than may wait: the ten oldest give way, and a real request,
  // one more, is still read and answered (pushing out the eleventh).
  const std::string target = target_of(endpoint_->media_url("local:live:abc", "mic.wav"));
  EXPECT_EQ(exchange(request("GET", target, "Range: bytes=0-9\r\n")).substr(0, 29),
            "HTTP/1.1 206 Partial Content\r");
  const auto fault = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (size_t i = 0; i < 11; ++i) EXPECT_TRUE(closed_by_peer(idle[i].get(), fault)) << i;
  // Every newer one still waits.
  for (size_t i = 11; i < idle.size(); ++i) {
    pollfd p{idle[i].get(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
  }
}

TEST_F(MediaEndpointTest, StopEndsStreamingConnectionsAndTheListener) {
  write_file(tmp_.path() / "rec" / "s1" / "playback.wav", pattern_bytes(0, 32 << 20));
  UniqueFd fd = connect_to(endpoint_->port());
  ASSERT_TRUE(fd.valid());
  send_all(fd.get(), request("GET", target_of(endpoint_->media_url("local:live:abc")), ""));
  // Take the start of the answer, then leave the rest unread: the server is
  // now blocked writing into a full socket.
  const std::string start = read_until_closed(fd.get(), 1000);
  EXPECT_EQ(start.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  const std::uint16_t port = endpoint_->port();
  endpoint_->stop();
  endpoint_->stop();  // idempotent
  const std::string rest = read_until_closed(fd.get());
  EXPECT_LT(start.size() + rest.size(), size_t{32 << 20});
  EXPECT_FALSE(connect_to(port).valid());
}

}  // namespace
}  // namespace kavro::local_media
