// live/providers/tencent_protocol.cpp
#include "live/providers/tencent_protocol.h"

#include "base/ascii_text.h"
#include "base/log.h"
#include "live/providers/segment_ingest.h"

namespace kavro::live {
namespace {

constexpr char kTencentLogTarget[] = "kavro_desk::live_translation::protocols::tencent";

// 32 lower-case hexadecimal digits: the UUID without its hyphens.
std::string voice_id_of(std::string uuid) {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace

// Credentials are checked before construction, so a created protocol always holds a non-empty id
// and key.
Result<std::unique_ptr<TencentProtocol>> TencentProtocol::create(
    std::string url, std::map<std::string, std::string> extra, const Clock& clock,
    std::function<std::string()> new_id) {
  Result<tencent_asr::TencentCredentials> credentials =
      tencent_asr::TencentCredentials::from_extra(extra);
  if (!credentials.ok()) return credentials.status();
  return std::unique_ptr<TencentProtocol>(new TencentProtocol(
      std::move(url), std::move(extra), std::move(*credentials), clock, std::move(new_id)));
}

TencentProtocol::TencentProtocol(std::string url, std::map<std::string, std::string> extra,
                                 tencent_asr::TencentCredentials credentials, const Clock& clock,
                                 std::function<std::string()> new_id)
    : url_(std::move(url)),
      extra_(std::move(extra)),
      credentials_(std::move(credentials)),
      clock_(clock),
      new_id_(std::move(new_id)) {}

Status TencentProtocol::validate() {
  for (const auto& [key, value] : extra_) {
    // Each extra value, once trimmed, must be printable ASCII without spaces. An interior space, a
    // tab or any non-ASCII byte is refused, and the error names the key.
    for (char c : trim_ascii_space(value)) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x21 || b > 0x7E) {
        return InvalidArgument("腾讯引擎凭证 " + key +
                               " 包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。");
      }
    }
  }
  KAVRO_RETURN_IF_ERROR(tencent_asr::TencentCredentials::from_extra(extra_).status());
  // The signed query is appended to the address as it is.
  if (url_.find('?') != std::string::npos) {
    return InvalidArgument("腾讯实时识别地址不能包含查询参数");
  }
  return Status::Ok();
}

Status TencentProtocol::prepare_request(const std::string& url, HandshakeRequest& request) {
  const auto since_epoch = clock_.wall_now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Wall time in whole seconds, clamped to 0 before the epoch, serves as both the timestamp and
  // the base of the expiry.
  const uint64_t now = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
  Result<std::string> signed_url =
      tencent_asr::build_signed_url(url, credentials_, now, voice_id_of(new_id_()));
  if (!signed_url.ok()) return signed_url.status();
  request = HandshakeRequest{std::move(*signed_url), {}};
  return Status::Ok();
}

Result<std::vector<std::pair<Outbound, std::string>>> TencentProtocol::on_connected(
    const ProtocolContext&) {
  // Audio left over from a previous connection is dropped, and no frames are sent on connect.
  pending_audio_.clear();
  pending_audio_.reserve(kTencentChunkBytes);
  return std::vector<std::pair<Outbound, std::string>>{};
}

std::vector<Outbound> TencentProtocol::encode_audio(const std::vector<uint8_t>& pcm) {
  pending_audio_.append(pcm.begin(), pcm.end());
  std::vector<Outbound> out;
  size_t sent = 0;
  // Only whole chunks of kTencentChunkBytes go out. With 2.5 chunks pending, two frames are sent
  // and half a chunk waits for the next call or for finish.
  while (pending_audio_.size() - sent >= kTencentChunkBytes) {
    out.push_back(Outbound::binary(pending_audio_.substr(sent, kTencentChunkBytes)));
    sent += kTencentChunkBytes;
  }
  pending_audio_.erase(0, sent);
  return out;
}

FinishPlan TencentProtocol::finish() {
  FinishPlan plan;
  plan.ack_timeout = std::chrono::milliseconds(3000);
  // The remainder goes out as one shorter frame, and the wait that follows is bounded by the 3000
  // ms timeout.
  if (!pending_audio_.empty()) plan.frames.push_back(Outbound::binary(pending_audio_));
  pending_audio_.clear();
  return plan;
}

// No text frame is treated here as the finish acknowledgement.
bool TencentProtocol::is_finish_ack(const std::string&) { return false; }

ProviderOutcome TencentProtocol::handle_text(framework::App& app, const ProtocolContext& context,
                                             const std::string& text) {
  Result<tencent_asr::AsrResponse> parsed = tencent_asr::parse_response(text);
  if (!parsed.ok()) {
    logging::log_warn(kTencentLogTarget, "tencent-asr: 无法解析响应：" + parsed.error());
    return ProviderOutcome::cont();
  }
  const tencent_asr::AsrResponse& r = *parsed;
  // A non-zero code fails the connection with the provider's message, or with the bare code when
  // the message is empty.
  if (r.code != 0) {
    const std::string reason = r.message.empty() ? "状态码 " + std::to_string(r.code) : r.message;
    return ProviderOutcome::failed("腾讯实时识别错误（" + std::to_string(r.code) + "）：" + reason);
  }
  // final 1 asks for a reconnect instead of continuing on this connection.
  if (r.final == 1) return ProviderOutcome::reconnect();
  if (!r.result) return ProviderOutcome::cont();
  const tencent_asr::AsrResult& a = *r.result;
  // Frames without a result, or with blank text, are ignored.
  if (is_ascii_blank(a.voice_text_str)) return ProviderOutcome::cont();
  ProviderText t = connection_text(context, a.start_time, a.end_time);
  t.is_recognition = true;
  // Only slice_type 2 makes the text final; any other value is partial.
  t.is_final = a.slice_type == 2;
  t.task_id = r.message_id;
  t.text = a.voice_text_str;
  ProviderEmission emission = ingest_provider_text(*context.session, *context.clock, t);
  const bool any = emission.kind != ProviderEmission::Kind::kNothing;
  emit_provider_emission(app, std::move(emission));
  // Reported as ingested whenever the emission was not kNothing. The emit itself runs after
  // ingest_provider_text has returned.
  return any ? ProviderOutcome::ingested() : ProviderOutcome::cont();
}

ProviderOutcome TencentProtocol::handle_binary(framework::App&, const ProtocolContext&,
                                               const std::string&) {
  return ProviderOutcome::cont();
}

}  // namespace kavro::live
