// live/tray_payload.cpp
#include "live/tray_payload.h"

#include <cstdio>

#include "base/json_decode.h"
#include "base/json_record.h"

namespace kavro::live {
namespace {

constexpr char kRecord[] = "TrayUpdatePayload";
constexpr size_t kFieldCount = 3;
constexpr size_t kRequiredCount = 2;  // `elapsed_secs` may be left out

}  // namespace

Result<TrayUpdatePayload> decode_tray_update_payload(const Json& record) {
  TrayUpdatePayload payload;
  if (record.is_object()) {
    for (const char* key : {"recording", "paused"}) {
      if (!record.contains(key)) return json_missing_field(key);
    }
  } else if (record.is_array() && record.size() < kRequiredCount) {
    return InvalidArgument("invalid length " + std::to_string(record.size()) +
                           ", expected struct " + kRecord + " with " + std::to_string(kFieldCount) +
                           " elements");
  }
  KAVRO_RETURN_IF_ERROR(kavro::read_record(record, kRecord,
                                           {{"recording", kavro::read_into(payload.recording)},
                                            {"paused", kavro::read_into(payload.paused)},
                                            {"elapsed_secs", [&payload](const Json& v) -> Status {
                                               KAVRO_ASSIGN_OR_RETURN(payload.elapsed_secs,
                                                                      decode_u64(v));
                                               return Status::Ok();
                                             }}}));
  // The page's language travels only in the object form, beside the three values.
  if (record.is_object() && record.contains("language")) {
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
