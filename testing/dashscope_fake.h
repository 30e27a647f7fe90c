// testing/dashscope_fake.h
// A loopback stand-in for the DashScope realtime service on
// testing/websocket_server.h: it parses every text frame as a JSON event,
// decodes the Base64 audio of the append events, notes frames that break
// the event rules, and answers with scripted events ("session.finished" to
// a finish by default). Thread-safe; the script runs on the I/O thread and
// must not call back into the fake.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/websocket_server.h"

namespace kavro::testing {

struct DashScopeEventSeen {
  size_t connection = 0;
  std::string raw;
  Json event;         // the parsed object
  std::string type;   // its "type"
  std::string audio;  // the decoded "audio" of an append event
};

class DashScopeFake {
 public:
  static Result<std::unique_ptr<DashScopeFake>> start();

  // Text events to answer with; by default "session.finished" to
  // "session.finish" and nothing else.
  void on_event(std::function<std::vector<std::string>(const DashScopeEventSeen&)> script);
  std::vector<DashScopeEventSeen> events() const;
  std::vector<std::string> problems() const;
  WebSocketServer& server() { return *server_; }

 private:
  std::unique_ptr<WebSocketServer> server_;
  mutable std::mutex mu_;
  std::vector<DashScopeEventSeen> events_;
  std::vector<std::string> problems_;
  std::function<std::vector<std::string>(const DashScopeEventSeen&)> script_;
};

}  // namespace kavro::testing
