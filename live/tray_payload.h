// live/tray_payload.h
// What the page reports of a live session for the tray (recording, paused,
// for how long) and the tooltip it makes. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/status.h"

namespace kavro::live {

// The record the page reports: {"recording", "paused", "elapsed_secs"}, or
// an array of the three values in that order; `elapsed_secs` may be left out
// (0).
struct TrayUpdatePayload {
  bool recording = false;
  bool paused = false;
  uint64_t elapsed_secs = 0;
};

// Decodes the record; failures read "missing field `paused`", "invalid length
// 1, expected struct TrayUpdatePayload with 3 elements" or the value's
// mismatch text.
Result<TrayUpdatePayload> decode_tray_update_payload(const Json& record);

// "Kavro"; "Kavro — ⏺ Recording  M:SS" while recording; "Kavro — <n>s paused"
// while paused.
std::string tray_tooltip(const TrayUpdatePayload& payload);

}  // namespace kavro::live
