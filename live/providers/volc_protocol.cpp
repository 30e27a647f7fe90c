// live/providers/volc_protocol.cpp
#include "live/providers/volc_protocol.h"

#include "base/ascii_text.h"
#include "base/log.h"
#include "live/providers/segment_ingest.h"

namespace kavro::live {
namespace {

// Target name under which this file's warnings are logged.
constexpr char kVolcLogTarget[] = "kavro_desk::live_translation::protocols::volc";

}  // namespace

// An empty or "auto" source sets auto_source and leaves source_language unset. An empty or "none"
// target falls back by the source alone: "zh" gives "en" and anything else gives "zh". So
// "auto"/"none" yields target "zh", and "zh"/"none" yields "en".
volc_ast::SessionConfig volc_session_config(const std::string& source_language,
                                            const std::string& target_language) {
  volc_ast::SessionConfig c;
  c.auto_source = source_language.empty() || source_language == "auto";
  if (!c.auto_source) c.source_language = source_language;
  if (target_language.empty() || target_language == "none") {
    c.target_language = source_language == "zh" ? "en" : "zh";
  } else {
    c.target_language = target_language;
  }
  return c;
}

VolcProtocol::VolcProtocol(std::string api_key, bool transcription_only,
                           std::function<std::string()> new_id)
    : api_key_(std::move(api_key)),
      transcription_only_(transcription_only),
      new_id_(std::move(new_id)) {}

Status VolcProtocol::validate() {
  // Only whitespace counts as a missing key: " \t " fails here, while "  KEY  " passes and goes
  // out trimmed as "KEY".
  if (trim_ascii_space(api_key_).empty()) return InvalidArgument("火山同声传译需要填写 Access Key");
  return Status::Ok();
}

Status VolcProtocol::prepare_request(const std::string&, HandshakeRequest& request) {
  const std::string_view key = trim_ascii_space(api_key_);
  // The key header is skipped for an empty trimmed key, which validate reports. The three headers
  // always come in the order key, resource id, connect id, and the tests check them by index.
  if (!key.empty()) attach_header(request.headers, "x-api-key", key);
  attach_header(request.headers, "x-api-resource-id", "volc.service_type.10053");
  // A fresh id is made on every handshake, so a reconnect never reuses the previous connect id.
  attach_header(request.headers, "x-api-connect-id", new_id_());
  return Status::Ok();
}

Result<std::vector<std::pair<Outbound, std::string>>> VolcProtocol::on_connected(
    const ProtocolContext& context) {
  const std::string source = context.session->source_language();
  const std::string target = context.session->target_language();
  volc_ast::SessionConfig c = volc_session_config(source, target);
  // Each connection gets its own provider session id. Every later audio and finish request is
  // encoded with this same config, so all of them carry that id.
  c.provider_session_id = new_id_();
  config_ = std::move(c);
  // Audio left from an earlier connection is dropped rather than sent into the new session;
  // reserving one chunk avoids regrowth while it fills.
  pending_audio_.clear();
  pending_audio_.reserve(kVolcChunkBytes);
  std::vector<std::pair<Outbound, std::string>> out;
  out.emplace_back(
      Outbound::binary(volc_ast::encode_request(volc_ast::kStartSession, *config_, {})),
      "开启火山翻译会话失败");
  return out;
}

std::vector<Outbound> VolcProtocol::encode_audio(const std::vector<uint8_t>& pcm) {
  std::vector<Outbound> out;
  // Before on_connected there is no config: audio is neither sent nor buffered.
  if (!config_) return out;
  pending_audio_.append(pcm.begin(), pcm.end());
  size_t sent = 0;
  // Only whole chunks go out and the remainder waits for the next call. For example, five calls of
  // 640 bytes send nothing four times, then one 3200-byte chunk; 7000 bytes send two chunks and
  // keep 600.
  while (pending_audio_.size() - sent >= kVolcChunkBytes) {
    out.push_back(Outbound::binary(
        volc_ast::encode_request(volc_ast::kTaskRequest, *config_,
                                 std::string_view(pending_audio_).substr(sent, kVolcChunkBytes))));
    sent += kVolcChunkBytes;
  }
  // A single erase after the loop moves the leftover bytes once per call instead of once per
  // chunk.
  pending_audio_.erase(0, sent);
  return out;
}

FinishPlan VolcProtocol::finish() {
  FinishPlan plan;
  plan.ack_timeout = std::chrono::milliseconds(5000);
  if (!config_) return plan;
  // The tail shorter than a chunk goes out as a last short request ahead of the finish request.
  // For example, 5000 buffered bytes send 3200 in encode_audio and 1800 here.
  if (!pending_audio_.empty()) {
    plan.frames.push_back(Outbound::binary(
        volc_ast::encode_request(volc_ast::kTaskRequest, *config_, pending_audio_)));
    pending_audio_.clear();
  }
  plan.frames.push_back(
      Outbound::binary(volc_ast::encode_request(volc_ast::kFinishSession, *config_, {})));
  return plan;
}

// Every text frame answers false; only a decoded session-finished reply closes this provider.
bool VolcProtocol::is_finish_ack(const std::string&) { return false; }

ProviderOutcome VolcProtocol::handle_text(framework::App&, const ProtocolContext&,
                                          const std::string&) {
  return ProviderOutcome::cont();
}

ProviderOutcome VolcProtocol::handle_binary(framework::App& app, const ProtocolContext& context,
                                            const std::string& bytes) {
  Result<volc_ast::Response> decoded = volc_ast::decode_response(bytes);
  // A frame that does not decode is logged and skipped, and the connection stays open.
  if (!decoded.ok()) {
    logging::log_warn(kVolcLogTarget, "volc-ast: 无法解析响应帧：" + decoded.error());
    return ProviderOutcome::cont();
  }
  const volc_ast::Response& r = *decoded;
  if (r.event == volc_ast::kSessionCanceled || r.event == volc_ast::kSessionFailed) {
    // The server's message is preferred; without one the status code is shown, e.g. "状态码 7".
    const std::string reason =
        r.message.empty() ? "状态码 " + std::to_string(r.status_code) : r.message;
    return ProviderOutcome::failed("火山翻译会话失败（" +
                                   std::string(volc_ast::event_name(r.event)) + "）：" + reason);
  }
  if (r.event == volc_ast::kSessionFinished) return ProviderOutcome::close();
  // The speaker index starts at 1 and advances only on a source subtitle start flagged
  // speaker_changed. Source and translation text that follows both carry the new index.
  if (r.event == volc_ast::kSourceSubtitleStart && r.speaker_changed) ++speaker_index_;
  bool recognition = true;
  bool final_event = false;
  switch (r.event) {
    case volc_ast::kSourceSubtitleStart:
    case volc_ast::kSourceSubtitleResponse:
      break;
    case volc_ast::kSourceSubtitleEnd:
      final_event = true;
      break;
    case volc_ast::kTranslationSubtitleStart:
    case volc_ast::kTranslationSubtitleResponse:
      recognition = false;
      break;
    case volc_ast::kTranslationSubtitleEnd:
      recognition = false;
      final_event = true;
      break;
    default:
      return ProviderOutcome::cont();
  }
  // In transcription-only mode translation events are dropped before they touch the remembered
  // translation text.
  if (!recognition && transcription_only_) return ProviderOutcome::cont();
  std::string& remembered = recognition ? last_source_text_ : last_translation_text_;
  // An end event without text reuses the last partial text of the same kind. Clearing it on a
  // final means a second empty end finds nothing and is ignored.
  const std::string text = r.text.empty() ? remembered : r.text;
  if (trim_ascii_space(text).empty()) return ProviderOutcome::cont();
  if (final_event) {
    remembered.clear();
  } else {
    remembered = text;
  }
  ProviderText t = connection_text(context, r.start_time, r.end_time);
  t.is_recognition = recognition;
  t.is_final = final_event;
  t.speaker = speaker_index_;
  t.text = text;
  ProviderEmission emission = ingest_provider_text(*context.session, *context.clock, t);
  // The reply counts as ingested only when session ingestion produced something to emit.
  const bool any = emission.kind != ProviderEmission::Kind::kNothing;
  emit_provider_emission(app, std::move(emission));
  return any ? ProviderOutcome::ingested() : ProviderOutcome::cont();
}

}  // namespace kavro::live
