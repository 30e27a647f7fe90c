// live/providers/dashscope_protocol.cpp
#include "live/providers/dashscope_protocol.h"

#include <array>

#include "base/ascii_text.h"
#include "base/encoding.h"
#include "base/json_parse.h"
#include "live/live_events.h"
#include "live/providers/segment_ingest.h"

namespace kavro::live {
namespace {

// True for an empty suffix and false when the suffix is longer than `s`.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// At most `count` UTF-8 characters from the front (a character counts whole).
std::string first_characters(std::string_view text, size_t count) {
  // `pos` counts bytes. Each step takes one lead byte and skips the 10xxxxxx continuation bytes
  // after it: "你好a" with count 2 stops at byte 6, since each of those characters takes 3 bytes.
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

// The dump is a single line, with no indent and ASCII output off; invalid UTF-8 is replaced rather
// than making the dump throw.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

namespace dashscope {

// The first of the keys, in this order, that holds a string wins: {"text": 5, "delta": "hi"} gives
// "hi". A non-object gives an empty string.
std::string event_text(const Json& event) {
  if (!event.is_object()) return {};
  for (const char* key : {"text", "delta", "transcript", "content"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// "….input_audio_transcription.completed" is a known final recognition; "response.text.delta" is a
// known partial translation, and "response.audio_transcript.done" a final one.
// "….input_audio_transcription.failed" sets `is_recognition` but stays unknown.
EventClass classify(std::string_view type) {
  EventClass c;
  if (contains(type, "input_audio_transcription")) {
    c.is_recognition = true;
    if (ends_with(type, ".completed")) {
      c.known = true;
      c.is_final = true;
    } else if (ends_with(type, ".text")) {
      c.known = true;
    }
  } else if (contains(type, "response.text") || contains(type, "response.audio_transcript")) {
    c.is_recognition = false;
    if (ends_with(type, ".done")) {
      c.known = true;
      c.is_final = true;
    } else if (ends_with(type, ".delta")) {
      c.known = true;
    }
  }
  return c;
}

// Transcription only: the source language, with "auto" becoming "en". Otherwise a listed code is
// kept as is; anything else falls back by its first two letters, so "zh-TW" gives "zh", "pt-BR"
// gives "en" and "x" gives "en".
std::string translation_language(const std::string& source_language,
                                 const std::string& target_language, bool transcription_only) {
  if (transcription_only) return source_language == "auto" ? "en" : source_language;
  static constexpr std::array<std::string_view, 21> kCodes = {
      "zh", "en", "ja", "ko", "fr", "es", "de", "ru", "pt", "it", "ar",
      "hi", "vi", "th", "id", "ms", "tr", "el", "fa", "ur", "bn"};
  for (std::string_view code : kCodes) {
    if (target_language == code) return target_language;
  }
  if (target_language.size() < 2) return "en";
  return target_language.compare(0, 2, "zh") == 0 ? "zh" : "en";
}

// Reads fields from a nested "error" object when there is one, otherwise from the event itself. So
// {"type":"error","message":"x"} gives "error" joined to "x". An empty message counts as absent;
// with nothing usable, the first 200 characters of the raw text are used.
std::string error_reason(const Json& event, const std::string& raw) {
  const Json* error = &event;
  if (auto it = event.find("error"); it != event.end()) error = &*it;
  std::optional<std::string> code = value_string(*error, "code");
  if (!code) code = value_string(*error, "type");
  std::optional<std::string> message = value_string(*error, "message");
  if (!message) message = value_string(event, "message");
  const bool has_message = message && !message->empty();
  if (code && has_message) return *code + "：" + *message;
  if (code) return *code;
  if (has_message) return *message;
  return first_characters(raw, 200);
}

}  // namespace dashscope

DashScopeProtocol::DashScopeProtocol(std::string api_key, std::map<std::string, std::string> extra,
                                     bool transcription_only, std::function<std::string()> new_id)
    : api_key_(std::move(api_key)),
      extra_(std::move(extra)),
      transcription_only_(transcription_only),
      new_id_(std::move(new_id)) {}

// A key made only of spaces counts as empty.
Status DashScopeProtocol::validate() {
  if (trim_ascii_space(api_key_).empty()) {
    return InvalidArgument("实时翻译引擎需要填写 DashScope 兼容 API Key");
  }
  return Status::Ok();
}

// The path argument is unused; only the trimmed key is sent, as a Bearer token.
Status DashScopeProtocol::prepare_request(const std::string&, HandshakeRequest& request) {
  const std::string_view key = trim_ascii_space(api_key_);
  if (!key.empty()) attach_header(request.headers, "authorization", "Bearer " + std::string(key));
  return Status::Ok();
}

// A blank asrModel entry falls back to the default model. The transcription block is sent only
// when the source language is fixed or the session is transcription only, and carries a language
// only when it is fixed: with "auto" and translation, it is left out.
std::string DashScopeProtocol::session_update(const std::string& source_language,
                                              const std::string& target_language) const {
  std::string model;
  if (auto it = extra_.find("asrModel"); it != extra_.end())
    model = std::string(trim_ascii_space(it->second));
  if (model.empty()) model = kDashScopeDefaultAsrModel;
  Json session = Json::object();
  session["input_audio_format"] = "pcm";
  const bool auto_source = source_language == "auto";
  if (!auto_source || transcription_only_) {
    Json transcription = Json::object();
    if (!auto_source) transcription["language"] = source_language;
    transcription["model"] = model;
    session["input_audio_transcription"] = std::move(transcription);
  }
  session["modalities"] = Json::array({"text"});
  session["translation"] =
      Json{{"language", dashscope::translation_language(source_language, target_language,
                                                        transcription_only_)}};
  session["voice"] = "Ethan";
  Json event = Json::object();
  // The id comes from the injected generator, so each event gets a fresh one.
  event["event_id"] = "evt_" + new_id_();
  event["session"] = std::move(session);
  event["type"] = "session.update";
  return compact(event);
}

// One session update, paired with the error text to report if sending it fails.
Result<std::vector<std::pair<Outbound, std::string>>> DashScopeProtocol::on_connected(
    const ProtocolContext& context) {
  const std::string source = context.session->source_language();
  const std::string target = context.session->target_language();
  std::vector<std::pair<Outbound, std::string>> out;
  out.emplace_back(Outbound::text(session_update(source, target)), "发送 Qwen 会话配置失败");
  return out;
}

// Raw PCM goes out base64-encoded in JSON text: 640 bytes become 856 characters.
std::vector<Outbound> DashScopeProtocol::encode_audio(const std::vector<uint8_t>& pcm) {
  Json event = Json::object();
  event["audio"] =
      base64_encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()));
  event["type"] = "input_audio_buffer.append";
  return {Outbound::text(compact(event))};
}

// Sends the finish frame, then waits up to 5000 ms for its acknowledgement.
FinishPlan DashScopeProtocol::finish() {
  return {{Outbound::text(kDashScopeFinishFrame)}, std::chrono::milliseconds(5000)};
}

// The quotes make this match only a whole JSON string "session.finished".
bool DashScopeProtocol::is_finish_ack(const std::string& text) {
  return text.find("\"session.finished\"") != std::string::npos;
}

// Text that does not parse, lacks a string type or has an unknown type is ignored without stopping
// the stream. Error events go to the page and the stream goes on. In transcription-only mode
// translation events are dropped, and empty text is ignored.
ProviderOutcome DashScopeProtocol::handle_text(framework::App& app, const ProtocolContext& context,
                                               const std::string& text) {
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return ProviderOutcome::cont();
  const Json& event = *parsed;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return ProviderOutcome::cont();
  const std::string type = type_it->get<std::string>();
  if (type == "error") {
    emit_error(app, context.source, "Qwen 实时引擎错误：" + dashscope::error_reason(event, text));
    return ProviderOutcome::cont();
  }
  const dashscope::EventClass c = dashscope::classify(type);
  if (!c.known) return ProviderOutcome::cont();
  if (!c.is_recognition && transcription_only_) return ProviderOutcome::cont();
  std::string body = dashscope::event_text(event);
  if (body.empty()) return ProviderOutcome::cont();
  ProviderText t;
  t.source = context.source;
  t.epoch = context.epoch;
  // The session's own position already counts the time before this
  // connection.
  t.start_ms = context.session->elapsed_ms();
  t.is_recognition = c.is_recognition;
  t.is_final = c.is_final;
  t.text = std::move(body);
  ProviderEmission emission = ingest_provider_text(*context.session, *context.clock, t);
  // The outcome is `ingested` only when the text produced something to emit; otherwise it is
  // `cont`.
  const bool any = emission.kind != ProviderEmission::Kind::kNothing;
  emit_provider_emission(app, std::move(emission));
  return any ? ProviderOutcome::ingested() : ProviderOutcome::cont();
}

// Binary frames carry nothing for this provider and are ignored.
ProviderOutcome DashScopeProtocol::handle_binary(framework::App&, const ProtocolContext&,
                                                 const std::string&) {
  return ProviderOutcome::cont();
}

}  // namespace kavro::live
