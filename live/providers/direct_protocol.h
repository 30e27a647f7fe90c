// live/providers/direct_protocol.h
// The client for endpoints that take raw PCM and answer JSON messages named
// by "method" (the product's own backend and the direct gateway): audio out
// unchanged, `{"method":"voiceEnd"}` at the end, recognition and translation
// texts into the session's segments. Stateless; used by one connection task.
#pragma once

#include <optional>
#include <string>

#include "live/providers/live_protocol.h"
#include "live/providers/segment_ingest.h"

namespace kavro::live {

inline constexpr char kVoiceEndFrame[] = R"({"method":"voiceEnd"})";

class DirectProtocol final : public LiveProtocol {
 public:
  Status prepare_request(const std::string& url, HandshakeRequest& request) override;
  Result<std::vector<std::pair<Outbound, std::string>>> on_connected(
      const ProtocolContext& context) override;
  std::vector<Outbound> encode_audio(const std::vector<uint8_t>& pcm) override;
  FinishPlan finish() override;
  bool is_finish_ack(const std::string& text) override;
  ProviderOutcome handle_text(framework::App& app, const ProtocolContext& context,
                              const std::string& text) override;
  ProviderOutcome handle_binary(framework::App& app, const ProtocolContext& context,
                                const std::string& bytes) override;
  Status validate() override;
};

// The text a message carries for the session, or none for a message to drop.
// `started_wall_ms` is the session's start on the Unix clock.
std::optional<ProviderText> direct_provider_text(const std::string& frame,
                                                 const ProtocolContext& context,
                                                 uint64_t started_wall_ms);

}  // namespace kavro::live
