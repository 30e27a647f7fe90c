// live/connections.h
// The provider connections of a session: checking the page's descriptors,
// choosing a client by provider id, the provider label, and opening, ending
// and clearing the per-source connection tasks.
// Any thread; takes the session's routes lock, then its handles lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "live/live_session.h"
#include "live/live_types.h"
#include "live/providers/connection_task.h"
#include "live/providers/live_protocol.h"

namespace kavro::live {

// First failure of: a repeated source ("duplicate Mic translation
// connection"), an address that connection_url_allowed() refuses
// ("translation connection must use wss://"), a key with characters outside
// U+0021..U+007E after trimming, the client choice and the client's own
// check. Logs one line per descriptor on success, with the key's first 6
// characters and its length.
Status validate_connections(const std::vector<ConnectionDescriptor>& descriptors);

// True for an address that begins "wss://", and for one that begins
// "ws://127.0.0.1" or "ws://localhost" (plain, case-sensitive prefixes) whose
// host, the one the connection dials (after any user info, before the port),
// is a loopback host (is_loopback_host of base/url.h).
bool connection_url_allowed(std::string_view url);
// The address as logged: no query but its "model=" value.
std::string loggable_url(std::string_view url);

// A new client for the descriptor's provider, or "未知的实时翻译引擎协议：<id>".
// `clock` dates signed addresses and outlives the client.
Result<std::unique_ptr<LiveProtocol>> protocol_for(const ConnectionDescriptor& descriptor,
                                                   bool transcription_only, const Clock& clock);

// None for an empty list; else the first descriptor's provider, or
// "kavro_backend" when it names none.
std::optional<std::string> connections_provider(const std::vector<ConnectionDescriptor>& list);

// Replaces the session's connection tasks with ones for `descriptors`; the
// old tasks are aborted first, even when the new list is refused.
Status spawn_connections(const ConnectionDeps& deps, const std::shared_ptr<LiveSession>& session,
                         uint32_t epoch, uint64_t time_base_ms,
                         const std::vector<ConnectionDescriptor>& descriptors);

// Sends end-of-voice to every route and empties the routes; the tasks end by
// themselves.
void voice_end(LiveSession& session);
// Aborts every task and empties the routes.
void clear_connections(LiveSession& session);

}  // namespace kavro::live
