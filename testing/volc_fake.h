// testing/volc_fake.h
// A loopback stand-in for the Volcano Engine simultaneous-interpretation
// service on testing/websocket_server.h. It decodes every binary request
// with its own protobuf walk (not the client's decoder), notes anything the
// request table does not allow, and answers with scripted reply frames it
// encodes itself. Thread-safe; the script runs on the server's I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/websocket_server.h"

namespace kavro::testing {

// One request as the fake read it. Absent fields stay absent.
struct VolcRequestSeen {
  size_t connection = 0;
  std::optional<std::string> session_id;                              // 1.6
  std::optional<uint64_t> event;                                      // 2
  std::optional<std::string> uid, did;                                // 3.1, 3.2
  std::optional<std::string> format;                                  // 4.4
  std::optional<uint64_t> rate, bits, channel;                        // 4.7, 4.8, 4.9
  std::optional<std::string> audio;                                   // 4.14
  std::optional<std::string> mode, source_language, target_language;  // 6.1-6.3
  std::optional<uint64_t> auto_source;                                // 6.6
  std::string raw;
};

// One reply frame, encoded by the fake.
struct VolcReply {
  int32_t event = 0;
  std::string text;
  uint32_t start_time = 0;
  uint32_t end_time = 0;
  bool speaker_changed = false;
  uint32_t status_code = 0;
  std::string message;
  std::string session_id;
  std::string encode() const;
};

class VolcFake {
 public:
  static Result<std::unique_ptr<VolcFake>> start(WebSocketServerOptions options = {});

  // Replies to each request; none by default but 152 to a finish (102).
  void on_request(std::function<std::vector<VolcReply>(const VolcRequestSeen&)> script);
  std::vector<VolcRequestSeen> requests() const;
  // Everything the request table does not allow (unknown fields, wrong wire
  // types, text frames, bad varints).
  std::vector<std::string> problems() const;
  WebSocketServer& server() { return *server_; }

 private:
  std::unique_ptr<WebSocketServer> server_;
  mutable std::mutex mu_;
  std::vector<VolcRequestSeen> requests_;
  std::vector<std::string> problems_;
  std::function<std::vector<VolcReply>(const VolcRequestSeen&)> script_;
};

}  // namespace kavro::testing
