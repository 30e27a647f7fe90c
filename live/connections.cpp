// live/connections.cpp
#include "live/connections.h"

#include <set>

#include "base/ascii_text.h"
#include "base/log.h"
#include "base/url.h"
#include "base/uuid.h"
#include "live/live_events.h"
#include "live/providers/dashscope_protocol.h"
#include "live/providers/direct_protocol.h"
#include "live/providers/tencent_protocol.h"
#include "live/providers/volc_protocol.h"

namespace kavro::live {
namespace {

// substr clamps its count, so a prefix longer than `s` compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The host of an authority-first address text: the authority ends at the
// first "/", "?" or "#"; the host follows the last "@" and ends at the port's
// ":" (or is the bracketed IPv6 literal).
std::string_view dialled_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // "[::1]:80" gives "[::1]". With no closing bracket, find gives npos and npos + 1 wraps to 0, so
  // the host is empty.
  if (!authority.empty() && authority.front() == '[') {
    return authority.substr(0, authority.find(']') + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool connection_url_allowed(std::string_view url) {
  if (starts_with(url, "wss://")) return true;
  if (!starts_with(url, "ws://127.0.0.1") && !starts_with(url, "ws://localhost")) return false;
  // The prefixes alone also pass addresses of other machines, such as
  //   ws://127.0.0.1.example/d   ws://localhost.attacker.example/d
  //   ws://127.0.0.1@evil/d      ws://localhost:80@evil/d
  // and a key would go in cleartext to another machine. So the host that is
  // dialled, the one after any user info, must be a loopback host as well.
  return is_loopback_host(dialled_host(url.substr(5)));
}

std::string loggable_url(std::string_view url) {
  const size_t q = url.find('?');
  std::string out(url.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  // The fragment is cut off first, so "model=m1#f" logs as "m1".
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // Only the first "model=" parameter is kept; any later one is ignored.
    if (starts_with(param, "model=")) return out + "?model=" + std::string(param.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Result<std::unique_ptr<LiveProtocol>> protocol_for(const ConnectionDescriptor& d,
                                                   bool transcription_only, const Clock& clock) {
  // A descriptor with no provider reads as "", which the direct set holds, so it gets the direct
  // client.
  const std::string provider = d.provider.value_or("");
  static const std::set<std::string> kDirect = {"", "direct", "backend", "kavro_backend",
                                                "ilivedata_direct"};
  if (kDirect.count(provider) != 0) return std::unique_ptr<LiveProtocol>(new DirectProtocol());
  if (provider == "volc") {
    return std::unique_ptr<LiveProtocol>(
        new VolcProtocol(d.api_key.value_or(""), transcription_only, new_uuid_v4));
  }
  if (provider == "qwen" || provider == "dashscope") {
    return std::unique_ptr<LiveProtocol>(new DashScopeProtocol(
        d.api_key.value_or(""), d.extra.value_or(std::map<std::string, std::string>{}),
        transcription_only, new_uuid_v4));
  }
  if (provider == "tencent") {
    KAVRO_ASSIGN_OR_RETURN(
        std::unique_ptr<TencentProtocol> client,
        TencentProtocol::create(d.url, d.extra.value_or(std::map<std::string, std::string>{}),
                                clock, new_uuid_v4));
    return std::unique_ptr<LiveProtocol>(std::move(client));
  }
  // Provider ids match exactly, so "Volc" or "QWEN" land here.
  return InvalidArgument("未知的实时翻译引擎协议：" + provider);
}

Status validate_connections(const std::vector<ConnectionDescriptor>& descriptors) {
  std::set<AudioSource> seen;
  for (const ConnectionDescriptor& d : descriptors) {
    // A repeated source fails before its address or key is looked at. The checks run descriptor by
    // descriptor, so the first faulty descriptor's message is the one returned.
    if (!seen.insert(d.source).second) {
      return InvalidArgument("duplicate " + std::string(source_log_name(d.source)) +
                             " translation connection");
    }
    if (!connection_url_allowed(d.url)) {
      return InvalidArgument("translation connection must use wss://");
    }
    const std::string key = d.api_key.value_or("");
    // Only the trimmed key is checked, so the surrounding space that trim_ascii_space removes is
    // allowed. An inner space (0x20), a control character or any byte of 0x80 and above (every
    // non-ASCII character) is refused.
    for (char c : trim_ascii_space(key)) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x21 || b > 0x7E) {
        return InvalidArgument(
            "引擎密钥包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。");
      }
    }
    // The object made for the check never connects, so it needs no real clock.
    const SystemClock clock;
    // The check builds each client with transcription_only false, whatever the session's target
    // language.
    KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<LiveProtocol> client, protocol_for(d, false, clock));
    KAVRO_RETURN_IF_ERROR(client->validate());
  }
  // Logging waits for a second pass, so a refused list logs no descriptor at all.
  for (const ConnectionDescriptor& d : descriptors) {
    // The key's first 6 characters and its length, never the rest; no query
    // beyond the model. The key passed the check above: ASCII only, so its
    // characters are its bytes.
    const std::string raw_key = d.api_key.value_or("");
    const std::string_view key = trim_ascii_space(raw_key);
    // For example, "  sk-abcdef123  " logs as "sk-abc…(len 12)". A key shorter than 6 characters
    // is shown whole.
    const std::string key_text = key.empty() ? "none"
                                             : std::string(key.substr(0, 6)) + "\u2026(len " +
                                                   std::to_string(key.size()) + ")";
    logging::log_info(kLogTarget, "Live translation endpoint attached: source=" +
                                      std::string(source_log_name(d.source)) +
                                      " provider=" + d.provider.value_or("backend") +
                                      " url=" + loggable_url(d.url) + " key=" + key_text);
  }
  return Status::Ok();
}

std::optional<std::string> connections_provider(const std::vector<ConnectionDescriptor>& list) {
  if (list.empty()) return std::nullopt;
  // An absent provider is labelled "kavro_backend" here, while the attach log line says "backend".
  return list.front().provider.value_or("kavro_backend");
}

Status spawn_connections(const ConnectionDeps& deps, const std::shared_ptr<LiveSession>& session,
                         uint32_t epoch, uint64_t time_base_ms,
                         const std::vector<ConnectionDescriptor>& descriptors) {
  // Clearing comes before validation, so a refused list leaves the session with no routes or
  // handles.
  clear_connections(*session);
  KAVRO_RETURN_IF_ERROR(validate_connections(descriptors));
  // An empty list opens nothing and leaves the session's provider label as it was.
  if (!descriptors.empty()) session->set_provider(connections_provider(descriptors));
  for (const ConnectionDescriptor& d : descriptors) {
    auto channel = std::make_shared<CommandChannel>();
    // The route is set before its task starts, so audio sent to it meanwhile waits in the channel.
    session->set_route(d.source, channel);
    const bool transcription_only = session->target_language() == "none";
    KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<LiveProtocol> client,
                           protocol_for(d, transcription_only, deps.clock));
    // Every task of one call gets the same epoch and time base.
    TaskStart start{d, session, channel, std::move(client), epoch, time_base_ms};
    session->set_handle(d.source, start_connection_task(deps, std::move(start)));
  }
  return Status::Ok();
}

void voice_end(LiveSession& session) {
  // take_routes empties the routes, so later audio finds no channel. The handles stay held until
  // the tasks end their streams.
  for (const auto& channel : session.take_routes()) {
    if (!channel->closed()) channel->send(WsCommand{WsCommand::Kind::kVoiceEnd, {}});
  }
}

void clear_connections(LiveSession& session) {
  // Handles are aborted before the routes are closed; closing a channel also drops its queued
  // commands and wakes its listener.
  for (const auto& handle : session.take_handles()) handle->abort();
  for (const auto& channel : session.take_routes()) channel->close();
}

}  // namespace kavro::live
