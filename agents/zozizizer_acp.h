// agents/zozizizer_acp.h
// The ZoziZizer agent connections: each is one long-lived event stream (a GET
// whose body the service keeps open) whose bytes go to the page's channel
// exactly as they arrive, plus JSON-RPC posts on the same address. The table
// maps a handle (a UUIDv4 text) to its connection and is guarded by one
// mutex, held only for short look-ups, never across the network.
// Threading: every method may be called from any thread; each stream is read
// on a thread of the state's own thread group. close_all() (the program's
// end) and the destructor abort every stream and join its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/zozizizer_config.h"
#include "agents/zozizizer_relay.h"
#include "base/json.h"
#include "base/status.h"
#include "base/thread_group.h"

namespace kavro::agents {

// The result of zozizizer_acp_open: the handle and id are set only for a
// 2xx answer.
struct CloudOpenResponse {
  uint16_t status = 0;
  std::optional<std::string> handle;
  std::optional<std::string> connection_id;
};
OrderedJson to_json(const CloudOpenResponse& response);  // {"status","handle","connectionId"}

// Sends one message to the page's channel; fails when the page is gone.
using ChannelSend = std::function<Status(const OrderedJson& message)>;

class ZoziZizerAcpState {
 public:
  ZoziZizerAcpState();
  ~ZoziZizerAcpState();
  ZoziZizerAcpState(const ZoziZizerAcpState&) = delete;
  ZoziZizerAcpState& operator=(const ZoziZizerAcpState&) = delete;

  // Opens the stream of `url` for the window `owner`. The messages on
  // `send`: {"kind":"chunk","bytes":[...]} per received piece, then at the
  // end {"kind":"error","message":"ZoziZizer connection interrupted"} when
  // the stream failed, and {"kind":"closed"} once, unless the connection was
  // closed by close() or close_owner() (then nothing more is sent).
  Result<CloudOpenResponse> open(const zozizizer::Config& config, std::string_view url,
                                 std::string_view token, std::string_view owner, ChannelSend send);
  // Posts one JSON-RPC 2.0 message (the text verbatim) on the connection.
  Result<zozizizer::RelayResponse> post(std::string_view owner, std::string_view handle,
                                        std::string_view body);
  // Closes the connection; an unknown handle is no error.
  Status close(std::string_view owner, std::string_view handle);
  // Closes every connection opened by the window `label`.
  void close_owner(std::string_view label);
  // Aborts every stream, those still opening included, and joins their
  // threads. Not from a stream's own callbacks.
  void close_all();

  size_t connection_count() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
  ThreadGroup streams_;  // one reading thread per stream
};

}  // namespace kavro::agents
