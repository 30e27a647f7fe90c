// live/connections.cpp
#include "live/connections.h"

#include <set>

#include "base/log.h"
#include "live/live_events.h"

namespace kavro::live {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The client for a provider id. No client is part of this build.
Status protocol_for(const ConnectionDescriptor& d) {
  const std::string provider = d.provider.value_or("");
  static const std::set<std::string> kKnown = {
      "",     "direct", "backend",   "kavro_backend", "ilivedata_direct",
      "volc", "qwen",   "dashscope", "tencent"};
  if (kKnown.count(provider) == 0) {
    return InvalidArgument("未知的实时翻译引擎协议：" + provider);
  }
  return FailedPrecondition("streaming speech providers are not available in this build");
}

}  // namespace

Status validate_connections(const std::vector<ConnectionDescriptor>& descriptors) {
  std::set<AudioSource> seen;
  for (const ConnectionDescriptor& d : descriptors) {
    if (!seen.insert(d.source).second) {
      return InvalidArgument("duplicate " + std::string(source_log_name(d.source)) +
                             " translation connection");
    }
    if (!starts_with(d.url, "wss://") && !starts_with(d.url, "ws://127.0.0.1") &&
        !starts_with(d.url, "ws://localhost")) {
      return InvalidArgument("translation connection must use wss://");
    }
    for (char c : trim(d.api_key.value_or(""))) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x21 || b > 0x7E) {
        return InvalidArgument(
            "引擎密钥包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。");
      }
    }
    KAVRO_RETURN_IF_ERROR(protocol_for(d));
  }
  return Status::Ok();
}

std::optional<std::string> connections_provider(const std::vector<ConnectionDescriptor>& list) {
  if (list.empty()) return std::nullopt;
  return list.front().provider.value_or("kavro_backend");
}

Status spawn_connections(LiveSession& session, uint32_t epoch, uint64_t time_base_ms,
                         const std::vector<ConnectionDescriptor>& descriptors) {
  (void)epoch;
  (void)time_base_ms;
  clear_connections(session);
  KAVRO_RETURN_IF_ERROR(validate_connections(descriptors));
  session.set_provider(connections_provider(descriptors));
  return Status::Ok();
}

void voice_end(LiveSession& session) {
  for (const auto& channel : session.take_routes()) {
    if (!channel->closed()) channel->send(WsCommand{WsCommand::Kind::kVoiceEnd, {}});
  }
}

void clear_connections(LiveSession& session) {
  for (const auto& channel : session.take_routes()) channel->close();
}

}  // namespace kavro::live
