// live/providers/live_protocol.h
// The contract between a connection task and a provider client: the opening
// request, frames to send, the task's context, what a received frame means
// to the task, and the small JSON and header helpers the clients share.
// One client object per connection task, used only by that task's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"
#include "live/live_session.h"
#include "live/live_types.h"

namespace kavro::live {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The opening handshake of one connection attempt.
struct HandshakeRequest {
  std::string url;
  HeaderList headers;
};

// A frame a client wants sent.
struct Outbound {
  enum class Kind : uint8_t { kText, kBinary };
  Kind kind = Kind::kText;
  std::string data;
  static Outbound text(std::string t) { return {Kind::kText, std::move(t)}; }
  static Outbound binary(std::string b) { return {Kind::kBinary, std::move(b)}; }
};

// What a client sees of its connection.
struct ProtocolContext {
  std::shared_ptr<LiveSession> session;
  // The capture time (ms on the session's audio clock) of the provider's 0.
  uint64_t time_base_ms = 0;
  uint32_t epoch = 0;
  AudioSource source = AudioSource::kMic;
  // Stamps voice activity; never null.
  const Clock* clock = nullptr;
};

// What a received frame means to the task, in this order of variants.
struct ProviderOutcome {
  enum class Kind : uint8_t { kContinue, kIngested, kReconnect, kFailed, kClose };
  Kind kind = Kind::kContinue;
  std::string message;  // kFailed
  static ProviderOutcome cont() { return {}; }
  static ProviderOutcome ingested() { return {Kind::kIngested, {}}; }
  static ProviderOutcome reconnect() { return {Kind::kReconnect, {}}; }
  static ProviderOutcome failed(std::string m) { return {Kind::kFailed, std::move(m)}; }
  static ProviderOutcome close() { return {Kind::kClose, {}}; }
};

// The end of a stream: frames to send and how long to wait for its end.
struct FinishPlan {
  std::vector<Outbound> frames;
  std::chrono::milliseconds ack_timeout{3000};
};

// One provider client; the operations in the order the task uses them.
class LiveProtocol {
 public:
  virtual ~LiveProtocol() = default;
  // Before every attempt; may add headers or replace the request.
  virtual Status prepare_request(const std::string& url, HandshakeRequest& request) = 0;
  // Frames with a short user-facing label each, sent right after opening.
  virtual Result<std::vector<std::pair<Outbound, std::string>>> on_connected(
      const ProtocolContext& context) = 0;
  virtual std::vector<Outbound> encode_audio(const std::vector<uint8_t>& pcm) = 0;
  virtual FinishPlan finish() = 0;
  // Asked only while finishing, before handle_text.
  virtual bool is_finish_ack(const std::string& text) = 0;
  virtual ProviderOutcome handle_text(framework::App& app, const ProtocolContext& context,
                                      const std::string& text) = 0;
  virtual ProviderOutcome handle_binary(framework::App& app, const ProtocolContext& context,
                                        const std::string& bytes) = 0;
  // Only on an object built for the descriptor check.
  virtual Status validate() = 0;
};

// A string member as it is, a number member as its JSON text; none otherwise.
std::optional<std::string> value_string(const Json& object, std::string_view key);
// value_string read as an unsigned decimal with an optional "+"; 0 for
// anything else (absent, empty, a lone sign, other characters, negative,
// beyond 64 bits).
uint64_t value_u64(const Json& object, std::string_view key);
// Inserts or replaces a header (names compare without case); skipped when
// the value holds a control character other than tab or the name is not a
// valid header name.
void attach_header(HeaderList& headers, std::string_view name, std::string_view value);

}  // namespace kavro::live
