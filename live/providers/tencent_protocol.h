// live/providers/tencent_protocol.h
// The Tencent Cloud real-time recognition client: a freshly signed address
// for every connection attempt, the PCM in 40 ms binary frames, and the
// recognition results into the session's segments (recognition only).
// Owned and used by one connection task, one call at a time.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/clock.h"
#include "live/providers/live_protocol.h"
#include "live/providers/tencent_asr.h"

namespace kavro::live {

inline constexpr size_t kTencentChunkBytes = 1280;

class TencentProtocol final : public LiveProtocol {
 public:
  // Fails without a secret id and key. `clock` dates the signatures and
  // outlives the client; `new_id` makes the voice ids (version-4 UUIDs).
  static Result<std::unique_ptr<TencentProtocol>> create(std::string url,
                                                         std::map<std::string, std::string> extra,
                                                         const Clock& clock,
                                                         std::function<std::string()> new_id);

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

 private:
  TencentProtocol(std::string url, std::map<std::string, std::string> extra,
                  tencent_asr::TencentCredentials credentials, const Clock& clock,
                  std::function<std::string()> new_id);

  std::string url_;
  std::map<std::string, std::string> extra_;
  tencent_asr::TencentCredentials credentials_;
  const Clock& clock_;
  std::function<std::string()> new_id_;
  std::string pending_audio_;
};

}  // namespace kavro::live
