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

// The language the tray speaks: the page's once it has told it; until then
// the tray's own texts (a Chinese menu, an English tooltip).
enum class TrayLanguage { kUnreported, kEnglish, kChinese };

// A page language: Chinese for "zh", "zh-CN" and the like, else English.
TrayLanguage tray_language(std::string_view page_language);

// Decodes the record; failures read "missing field `paused`", "invalid length
// 1, expected struct TrayUpdatePayload with 3 elements" or the value's
// mismatch text.
Result<TrayUpdatePayload> decode_tray_update_payload(const Json& record);

// "Kavro"; "Kavro — Recording  M:SS" while recording; "Kavro — <n>s paused"
// while paused; for a page in Chinese "Kavro — 录音中  M:SS" and
// "Kavro — 已暂停 <n> 秒".
std::string tray_tooltip(const TrayUpdatePayload& payload, TrayLanguage language);

}  // namespace kavro::live
