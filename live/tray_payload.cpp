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
  return payload;
}

std::string tray_tooltip(const TrayUpdatePayload& payload) {
  if (!payload.recording) return "Kavro";
  if (payload.paused) return "Kavro \u2014 " + std::to_string(payload.elapsed_secs) + "s paused";
  char seconds[8];
  std::snprintf(seconds, sizeof(seconds), "%02u", static_cast<unsigned>(payload.elapsed_secs % 60));
  return "Kavro \u2014 \u23FA Recording  " + std::to_string(payload.elapsed_secs / 60) + ":" +
         seconds;
}

}  // namespace kavro::live
