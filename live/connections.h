// live/connections.h
// The provider connections of a session: checking the page's descriptors,
// the provider label, and opening, ending and clearing the per-source
// connection tasks. The streaming provider clients are not part of this
// build: a descriptor that passes the shape checks is refused by the client
// choice, so a session runs without connections (an empty list).
// Any thread; takes only the session's routes lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "live/live_session.h"
#include "live/live_types.h"

namespace kavro::live {

// First failure of: a repeated source ("duplicate Mic translation
// connection"), an address that is not wss:// or loopback ws:// ("translation
// connection must use wss://"), a key with characters outside U+0021..U+007E
// after trimming, and the client choice.
Status validate_connections(const std::vector<ConnectionDescriptor>& descriptors);

// None for an empty list; else the first descriptor's provider, or
// "kavro_backend" when it names none.
std::optional<std::string> connections_provider(const std::vector<ConnectionDescriptor>& list);

// Replaces the session's connection tasks with ones for `descriptors`.
Status spawn_connections(LiveSession& session, uint32_t epoch, uint64_t time_base_ms,
                         const std::vector<ConnectionDescriptor>& descriptors);

// Sends end-of-voice to every route and empties the routes.
void voice_end(LiveSession& session);
// Ends every task without end-of-voice and empties the routes.
void clear_connections(LiveSession& session);

}  // namespace kavro::live
