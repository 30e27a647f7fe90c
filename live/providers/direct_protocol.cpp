// live/providers/direct_protocol.cpp
#include "live/providers/direct_protocol.h"

#include "base/json_parse.h"
namespace kavro::live {
namespace {

// Provider times at or above this value are taken as Unix-clock milliseconds; smaller ones as
// offsets on the session's audio clock.
constexpr uint64_t kWallClockFrom = 1000000000000ULL;

// A provider time on the session's audio clock.
uint64_t provider_time(uint64_t value, uint64_t time_base_ms, uint64_t started_wall_ms) {
  // Wall-clock example: 1700000005000 with started_wall_ms 1700000000000 gives 5000, and a time
  // before the start gives 0. An offset of 2500 with time base 1000 gives 3500, and the sum
  // saturates at UINT64_MAX instead of wrapping.
  if (value >= kWallClockFrom) return value > started_wall_ms ? value - started_wall_ms : 0;
  return time_base_ms > UINT64_MAX - value ? UINT64_MAX : time_base_ms + value;
}

}  // namespace

std::optional<ProviderText> direct_provider_text(const std::string& frame,
                                                 const ProtocolContext& context,
                                                 uint64_t started_wall_ms) {
  Result<Json> parsed = parse_json(frame);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& message = *parsed;
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) return std::nullopt;
  const std::string method = method_it->get<std::string>();
  ProviderText t;
  // Only these four methods carry text; the Temp forms are partial results and the others final.
  if (method == "recognizedTempResult" || method == "recognizedResult") {
    t.is_recognition = true;
    t.is_final = method == "recognizedResult";
  } else if (method == "translatedTempResult" || method == "translatedResult") {
    t.is_recognition = false;
    t.is_final = method == "translatedResult";
  } else {
    return std::nullopt;
  }
  // Recognition text is under "asr" and translation under "trans"; a number there is accepted as
  // its JSON text.
  std::optional<std::string> text = value_string(message, t.is_recognition ? "asr" : "trans");
  if (!text || text->empty()) return std::nullopt;
  t.text = std::move(*text);
  t.source = context.source;
  t.epoch = context.epoch;
  t.stream_id = value_string(message, "streamId");
  // A missing or non-numeric startTs reads as 0, which puts the start at the time base itself.
  t.start_ms = provider_time(value_u64(message, "startTs"), context.time_base_ms, started_wall_ms);
  const uint64_t end = value_u64(message, "endTs");
  // An endTs that is absent, unparseable or 0 leaves end_ms unset.
  if (end != 0) t.end_ms = provider_time(end, context.time_base_ms, started_wall_ms);
  std::optional<std::string> task = value_string(message, "taskId");
  // Without a taskId, the startTs text identifies the task, and "0" is used when both are absent.
  if (!task) task = value_string(message, "startTs");
  t.task_id = task.value_or("0");
  auto speaker = message.find("SpeakerId");
  // Only integer speaker ids count; strings, floats and negatives leave the speaker unset.
  if (speaker != message.end() && (speaker->is_number_unsigned() || speaker->is_number_integer())) {
    const int64_t raw =
        speaker->is_number_unsigned()
            ? static_cast<int64_t>(std::min<uint64_t>(speaker->get<uint64_t>(), INT64_MAX))
            : speaker->get<int64_t>();
    if (raw >= 0) {
      const uint32_t kept = static_cast<uint32_t>(static_cast<uint64_t>(raw));
      // Speakers become one-based (0 becomes 1), and UINT32_MAX stays as is so the increment
      // cannot wrap to 0.
      t.speaker = kept == UINT32_MAX ? UINT32_MAX : kept + 1;
    }
  }
  return t;
}

Status DirectProtocol::prepare_request(const std::string&, HandshakeRequest&) {
  return Status::Ok();
}

Result<std::vector<std::pair<Outbound, std::string>>> DirectProtocol::on_connected(
    const ProtocolContext&) {
  return std::vector<std::pair<Outbound, std::string>>{};
}

std::vector<Outbound> DirectProtocol::encode_audio(const std::vector<uint8_t>& pcm) {
  // The PCM goes out unchanged as one binary frame.
  return {Outbound::binary(std::string(pcm.begin(), pcm.end()))};
}

FinishPlan DirectProtocol::finish() {
  return {{Outbound::text(kVoiceEndFrame)}, std::chrono::milliseconds(3000)};
}

// No incoming message is ever taken as the finish acknowledgement.
bool DirectProtocol::is_finish_ack(const std::string&) { return false; }

ProviderOutcome DirectProtocol::handle_text(framework::App& app, const ProtocolContext& context,
                                            const std::string& text) {
  std::optional<ProviderText> t =
      direct_provider_text(text, context, context.session->started_wall_ms);
  if (!t) return ProviderOutcome::cont();
  ProviderEmission emission = ingest_provider_text(*context.session, *context.clock, *t);
  // Reports ingested only when ingestion produced something to emit; the emission is passed on
  // either way.
  const bool any = emission.kind != ProviderEmission::Kind::kNothing;
  emit_provider_emission(app, std::move(emission));
  return any ? ProviderOutcome::ingested() : ProviderOutcome::cont();
}

ProviderOutcome DirectProtocol::handle_binary(framework::App&, const ProtocolContext&,
                                              const std::string&) {
  return ProviderOutcome::cont();
}

Status DirectProtocol::validate() { return Status::Ok(); }

}  // namespace kavro::live
