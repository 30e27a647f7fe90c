// live/tray_payload.h
// What the page reports of a live session for the tray (recording, paused,
// for how long) and the tooltip it makes. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace kavro::live {

// The record the page reports: {"recording", "paused", "elapsed_secs"}, or
// an array of the three values in that order; `elapsed_secs` may be left out
// (0). The object form may also carry the page's language ("en", "zh-CN").
struct TrayUpdatePayload {
  bool recording = false;
  bool paused = false;
  uint64_t elapsed_secs = 0;
  std::optional<std::string> language;
};

// Whether a page language ("zh-CN", "zh") is Chinese.
bool is_chinese(std::string_view language);

// Decodes the record; failures read "missing field `paused`", "invalid length
// 1, expected struct TrayUpdatePayload with 3 elements" or the value's
// mismatch text.
Result<TrayUpdatePayload> decode_tray_update_payload(const Json& record);

// "Kavro"; "Kavro — Recording  M:SS" while recording; "Kavro — <n>s paused"
// while paused; in Chinese "Kavro — 录音中  M:SS" and "Kavro — 已暂停 <n> 秒".
std::string tray_tooltip(const TrayUpdatePayload& payload, bool chinese);

}  // namespace kavro::live
