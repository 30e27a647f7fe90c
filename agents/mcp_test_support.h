// agents/mcp_test_support.h
// A raw HTTP/1.1 client over loopback TCP for the agent endpoint's tests:
// sends exact bytes and reads one response (status, headers as sent, body by
// Content-Length), or sees the connection end. Blocking, with a time limit on
// every read; one thread per client. Header-only (test programs only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace kavro::agents::desktop_mcp::test {

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct RawResponse {
  int status = 0;  // 0: the connection ended before a response
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::optional<std::string> header(const std::string& lowercase_name) const {
    for (const auto& [name, value] : headers) {
      if (lower(name) == lowercase_name) return value;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; check connected().
  explicit RawClient(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = std::move(fd);
    }
  }
  bool connected() const { return fd_.valid(); }

  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  RawResponse read_response(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    RawResponse out;
    size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return out;
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    out.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
      line_end = next;
    }
    const size_t length = std::stoul(out.header("content-length").value_or("0"));
    while (buffer_.size() < length) {
      if (!fill(until)) break;
    }
    out.body = buffer_.substr(0, length);
    buffer_.erase(0, std::min(length, buffer_.size()));
    return out;
  }

  // True when the peer ends the connection (EOF or reset) within `limit`
  // without sending anything.
  bool sees_close(std::chrono::milliseconds limit) {
    const size_t before = buffer_.size();
    const bool open = fill(std::chrono::steady_clock::now() + limit);
    return !open && buffer_.size() == before && !timed_out_;
  }

 private:
  // Appends what arrives to buffer_; false on EOF, error or time-out.
  bool fill(std::chrono::steady_clock::time_point until) {
    timed_out_ = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timed_out_ = true;
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string buffer_;
  bool timed_out_ = false;
};

struct RawRequest {
  std::string method = "POST";
  std::string target = "/mcp";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Adds Content-Length for a non-empty body.
  std::string bytes() const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
};

// POST /mcp with Host, Authorization and Content-Type set right.
inline RawRequest good_request(uint16_t port, const std::string& token, std::string body) {
  RawRequest r;
  r.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
               {"Authorization", "Bearer " + token},
               {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Replaces (or, with nullopt, removes) every header named `name` (any case).
inline void set_header(RawRequest& request, const std::string& name,
                       std::optional<std::string> value) {
  std::erase_if(request.headers, [&](const auto& h) { return lower(h.first) == lower(name); });
  if (value) request.headers.emplace_back(name, *value);
}

// A port that was free a moment ago.
inline uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace kavro::agents::desktop_mcp::test
