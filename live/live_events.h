// live/live_events.h
// The news of `live-translation-event`: state snapshots, errors (also
// logged), levels and the completed session. Every payload is a JSON object
// with its keys in alphabetical order. Emitting never fails the caller.
// Any thread. State events are read and handed on one at a time, so they
// reach the page in the order of the states they show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "framework/app.h"
#include "live/live_session.h"

namespace kavro::live {

inline constexpr char kLiveEvent[] = "live-translation-event";
inline constexpr char kLogTarget[] = "kavro_desk::live_translation";

// {"snapshot": <snapshot>, "type": "state"}.
Json state_payload(const LiveSnapshot& snapshot);
void emit_snapshot(framework::App& app, const LiveSession& session);
// The idle snapshot as the state event of a finished session: it carries
// that session's id, so that a page already showing a newer session can tell
// the two apart.
void emit_idle(framework::App& app, const std::string& session_id);
// Logs "Live translation error source=<Some(Mic)|Some(System)|None>: <message>"
// and emits {"message", "source": "mic"|"system"|null, "type": "error"}.
void emit_error(framework::App& app, std::optional<AudioSource> source, std::string_view message);

// Milliseconds since the Unix epoch; 0 before it.
uint64_t wall_clock_ms(std::chrono::system_clock::time_point now);

}  // namespace kavro::live
