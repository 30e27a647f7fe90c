// live/providers/volc_protocol.h
// The Volcano Engine simultaneous-interpretation client (mode "s2t"): the
// key headers, one provider session per connection, the PCM in 100 ms
// requests, and the source and translation subtitles into the session's
// segments. Owned and used by one connection task, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "live/providers/live_protocol.h"
#include "live/providers/volc_ast.h"

namespace kavro::live {

inline constexpr size_t kVolcChunkBytes = 3200;

class VolcProtocol final : public LiveProtocol {
 public:
  // `new_id` makes the connect and session ids (version-4 UUIDs).
  VolcProtocol(std::string api_key, bool transcription_only, std::function<std::string()> new_id);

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

  // The session parameters of the current connection (for tests).
  const std::optional<volc_ast::SessionConfig>& config() const { return config_; }

 private:
  std::string api_key_;
  bool transcription_only_;
  std::function<std::string()> new_id_;
  std::string pending_audio_;
  std::string last_source_text_;
  std::string last_translation_text_;
  std::optional<volc_ast::SessionConfig> config_;
  uint32_t speaker_index_ = 1;
};

// The language pair of a provider session from the session's languages.
volc_ast::SessionConfig volc_session_config(const std::string& source_language,
                                            const std::string& target_language);

}  // namespace kavro::live
