// testing/tencent_fake.h
// A loopback stand-in for Tencent Cloud real-time recognition on
// testing/websocket_server.h: it checks each connection's signed address
// (parameter order, expiry, voice id and an HMAC-SHA1 signature it computes
// itself with OpenSSL), records the audio frames, and answers with scripted
// JSON results. Thread-safe; scripts run on the I/O thread and must not call
// back into the fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/websocket_server.h"

namespace kavro::testing {

// The query of one connection, decoded.
struct TencentSignedQuery {
  std::string path;
  std::map<std::string, std::string> params;  // percent-decoded
  uint64_t timestamp = 0;
};

class TencentFake {
 public:
  static Result<std::unique_ptr<TencentFake>> start(std::string secret_id, std::string secret_key);

  // The upgrade of connection `n`: its decoded query, or what is wrong with
  // it (order, expiry, voice id, secret id, signature), against `path`.
  Result<TencentSignedQuery> verify(size_t connection, const std::string& path) const;

  // Text results sent right after a connection opens, and after each frame.
  void on_connect(std::function<std::vector<std::string>(size_t connection)> script);
  void on_audio(std::function<std::vector<std::string>(size_t connection, size_t bytes)> script);
  // Every binary frame's size, in order, with its connection.
  std::vector<std::pair<size_t, size_t>> audio_frames() const;
  std::vector<std::string> problems() const;
  WebSocketServer& server() { return *server_; }

 private:
  std::unique_ptr<WebSocketServer> server_;
  std::string secret_id_;
  std::string secret_key_;
  mutable std::mutex mu_;
  std::vector<std::pair<size_t, size_t>> audio_;
  std::vector<std::string> problems_;
  std::function<std::vector<std::string>(size_t)> connect_script_;
  std::function<std::vector<std::string>(size_t, size_t)> audio_script_;
};

}  // namespace kavro::testing
