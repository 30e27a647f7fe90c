// live/providers/dashscope_protocol.h
// The DashScope realtime client (Qwen recognition and translation): a
// "session.update" per connection, the PCM as Base64 append events, the
// fixed finish event, and the transcription and translation events into the
// session's segments. Owned and used by one connection task at a time.
#pragma once

#include <map>
#include <string>

#include "live/providers/live_protocol.h"

namespace kavro::live {

inline constexpr char kDashScopeFinishFrame[] =
    R"({"type":"session.finish","event_id":"evt_finish"})";
inline constexpr char kDashScopeDefaultAsrModel[] = "qwen3-asr-flash-realtime";

class DashScopeProtocol final : public LiveProtocol {
 public:
  // `new_id` makes the event ids (version-4 UUIDs).
  DashScopeProtocol(std::string api_key, std::map<std::string, std::string> extra,
                    bool transcription_only, std::function<std::string()> new_id);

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

  // The "session.update" text for the given session languages.
  std::string session_update(const std::string& source_language,
                             const std::string& target_language) const;

 private:
  std::string api_key_;
  std::map<std::string, std::string> extra_;
  bool transcription_only_;
  std::function<std::string()> new_id_;
};

namespace dashscope {

// The first of "text", "delta", "transcript", "content" holding a string;
// empty when none does.
std::string event_text(const Json& event);

// What an event of the given "type" is to the client.
struct EventClass {
  bool known = false;
  bool is_recognition = true;
  bool is_final = false;
};
EventClass classify(std::string_view type);

// The "language" of "translation".
std::string translation_language(const std::string& source_language,
                                 const std::string& target_language, bool transcription_only);

// The reason an "error" event gives, after the "Qwen 实时引擎错误：" prefix.
std::string error_reason(const Json& event, const std::string& raw);

}  // namespace dashscope

}  // namespace kavro::live
