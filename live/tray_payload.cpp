// live/tray_payload.cpp
#include "live/tray_payload.h"

#include <cstdio>

#include "base/json_decode.h"

namespace kavro::live {

Result<TrayUpdatePayload> decode_tray_update_payload(const Json& record) {
  TrayUpdatePayload payload;
  if (!record.is_object()) return json_type_error(record, "struct TrayUpdatePayload");
  for (const char* key : {"recording", "paused", "elapsed_secs"}) {
    if (!record.contains(key)) return json_missing_field(key);
  }
  KAVRO_ASSIGN_OR_RETURN(payload.recording, decode_bool(record["recording"]));
  KAVRO_ASSIGN_OR_RETURN(payload.paused, decode_bool(record["paused"]));
  KAVRO_ASSIGN_OR_RETURN(payload.elapsed_secs, decode_u64(record["elapsed_secs"]));
  if (record.contains("language")) {
    KAVRO_ASSIGN_OR_RETURN(payload.language, decode_string(record["language"]));
  }
  return payload;
}

bool is_chinese(std::string_view language) {
  return language.size() >= 2 && (language[0] == 'z' || language[0] == 'Z') &&
         (language[1] == 'h' || language[1] == 'H');
}

std::string tray_tooltip(const TrayUpdatePayload& payload, bool chinese) {
  if (!payload.recording) return "Kavro";
  const std::string secs = std::to_string(payload.elapsed_secs);
  if (payload.paused) {
    return chinese ? "Kavro \u2014 \u5DF2\u6682\u505C " + secs + " \u79D2"  // 已暂停 <n> 秒
                   : "Kavro \u2014 " + secs + "s paused";
  }
  char seconds[8];
  std::snprintf(seconds, sizeof(seconds), "%02u", static_cast<unsigned>(payload.elapsed_secs % 60));
  // No recording sign: the desktop's default fonts lack it.
  return std::string(chinese ? "Kavro \u2014 \u5F55\u97F3\u4E2D  "  // 录音中
                             : "Kavro \u2014 Recording  ") +
         std::to_string(payload.elapsed_secs / 60) + ":" + seconds;
}

}  // namespace kavro::live
