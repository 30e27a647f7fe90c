// live/live_events.cpp
#include "live/live_events.h"

#include <mutex>

#include "base/log.h"

namespace kavro::live {
namespace {

// State events go out one at a time, each read when it goes: a command that
// read "connecting" just before the capture program's "resumed" line made
// the session "recording" would otherwise hand its older snapshot on after
// the newer one, and the page would show the session connecting for good.
std::mutex& state_order() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Json state_payload(const LiveSnapshot& snapshot) {
  // Json keeps members sorted, so the snapshot is re-keyed alphabetically.
  return Json{{"type", "state"}, {"snapshot", Json::parse(snapshot.to_json().dump())}};
}

void emit_snapshot(framework::App& app, const LiveSession& session) {
  std::lock_guard lock(state_order());
  app.emit(kLiveEvent, OrderedJson::parse(state_payload(session.snapshot()).dump()));
}

void emit_idle(framework::App& app, const std::string& session_id) {
  LiveSnapshot idle;
  idle.session_id = session_id;
  std::lock_guard lock(state_order());
  app.emit(kLiveEvent, OrderedJson::parse(state_payload(idle).dump()));
}

void emit_error(framework::App& app, std::optional<AudioSource> source, std::string_view message) {
  std::string who = "None";
  if (source) who = "Some(" + std::string(source_log_name(*source)) + ")";
  logging::log_warn(kLogTarget,
                    "Live translation error source=" + who + ": " + std::string(message));
  OrderedJson payload;
  payload["message"] = message;
  payload["source"] = source ? OrderedJson(source_json_name(*source)) : OrderedJson(nullptr);
  payload["type"] = "error";
  app.emit(kLiveEvent, payload);
}

uint64_t wall_clock_ms(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace kavro::live
