// live/tray_payload.h
// What the page reports of a live session for the tray (recording, paused,
// for how long, and the page's language) and the tooltip it makes. Pure
// functions.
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
// (0). The object form may also carry the page's language ("en", "zh-CN");
// a `language` that is not a string is passed over like any unknown key.
struct TrayUpdatePayload {
  bool recording = false;
  bool paused = false;
  uint64_t elapsed_secs = 0;
  std::optional<std::string> language;
};

// The language the tray's menu speaks: the page's once it has told it; until
// then the menu's own Chinese labels. The tooltip is English in every case.
enum class TrayLanguage { kUnreported, kEnglish, kChinese };

// A page language: Chinese for "zh", "zh-CN" and the like, else English.
TrayLanguage tray_language(std::string_view page_language);

// Decodes the record; failures read "missing field `paused`", "invalid length
// 1, expected struct TrayUpdatePayload with 3 elements" or the value's
// mismatch text.
Result<TrayUpdatePayload> decode_tray_update_payload(const Json& record);

// The recording sign ⏺ of the tooltip.
inline constexpr char32_t kTooltipRecordSign = 0x23FA;

// "Kavro"; "Kavro — ⏺ Recording  M:SS" while recording ("Kavro — Recording
// M:SS" when no installed font draws ⏺: `record_sign` false); "Kavro — <n>s
// paused" while paused. In English whatever the page's language, which only
// the menu follows.
std::string tray_tooltip(const TrayUpdatePayload& payload, bool record_sign);

}  // namespace kavro::live
