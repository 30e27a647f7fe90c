// fuzz/loopback_answer.h
// A loopback HTTP peer for fuzz targets whose input is a server's answers:
// one thread on 127.0.0.1 (a port the system picks) reads each request (head
// and Content-Length body) and answers it with the next of the answers last
// given (the last one again once they run out), then closes the connection.
// Made on first use and never destroyed: the fuzzer's process ends with it.
// `set_answers` and the serving thread share the answers under one mutex.
//
//   LoopbackAnswer& peer = LoopbackAnswer::instance();
//   peer.set_answers({LoopbackAnswer::http(200, body)});
//   client.fetch({.url = peer.base() + "/v1/sync"});
//
// `answers_of` cuts a fuzz input into answers: pieces separated by NUL, each
// a status pick byte (status_of) and the body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavro::fuzzing {

class LoopbackAnswer {
 public:
  static LoopbackAnswer& instance() {
    static LoopbackAnswer* peer = new LoopbackAnswer();
    return *peer;
  }

  // "http://127.0.0.1:<port>", no '/' at the end.
  const std::string& base() const { return base_; }

  void set_answers(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
  }

  // Up to `most` answers from the input (at least one).
  static std::vector<std::string> answers_of(std::string_view input, size_t most) {
    std::vector<std::string> answers;
    while (answers.size() < most) {
      const size_t end = answers.size() + 1 == most ? std::string_view::npos : input.find('\0');
      std::string_view piece = input.substr(0, end);
      const int status = piece.empty() ? 200 : status_of(static_cast<unsigned char>(piece[0]));
      if (!piece.empty()) piece.remove_prefix(1);
      answers.push_back(http(status, status == 204 ? std::string_view() : piece));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
    return answers;
  }

  // A whole answer: status line, Content-Length, `headers` (each line ending
  // in "\r\n") and the body.
  static std::string http(int status, std::string_view body, std::string_view headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " Fuzz\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           std::string(headers) + "\r\n" + std::string(body);
  }

  // A status the fuzz input picks from the ones the clients tell apart.
  static int status_of(unsigned char pick) {
    static constexpr int kStatuses[] = {200, 200, 200, 204, 400, 401, 404, 409, 429, 500};
    return kStatuses[pick % (sizeof kStatuses / sizeof kStatuses[0])];
  }

 private:
  LoopbackAnswer() {
    // Requests to the peer never go through a proxy of the environment.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer_one(fd);
      ::close(fd);
    }
  }

  // Reads the head and as many body bytes as it announces, then writes the answer.
  void answer_one(int fd) {
    std::string request;
    char buffer[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      head_end = request.find("\r\n\r\n");
    }
    const std::string head = request.substr(0, head_end);
    size_t body = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      if (::strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0) {
        body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
    }
    if (::strcasestr(head.c_str(), "\r\nexpect: 100-continue") != nullptr) {
      write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    size_t have = request.size() - head_end - 4;
    while (have < body) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    std::string answer;
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) answer = answers_[std::min(next_++, answers_.size() - 1)];
    }
    write_all(fd, answer);
    ::shutdown(fd, SHUT_WR);
  }

  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  int listener_ = -1;
  std::string base_;
  std::thread thread_;
  std::mutex mu_;  // guards answers_ and next_
  std::vector<std::string> answers_;
  size_t next_ = 0;  // the answer of the next request
};

}  // namespace kavro::fuzzing
