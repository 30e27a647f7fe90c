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
  // The page's language travels only in the object form, beside the three
  // values; a value that is not a string is passed over like an unknown key.
  if (record.is_object()) {
    const auto language = record.find("language");
    if (language != record.end() && language->is_string()) {
      payload.language = language->get<std::string>();
    }
  }
  return payload;
}

TrayLanguage tray_language(std::string_view page_language) {
  const bool chinese = page_language.size() >= 2 &&
                       (page_language[0] == 'z' || page_language[0] == 'Z') &&
                       (page_language[1] == 'h' || page_language[1] == 'H');
  return chinese ? TrayLanguage::kChinese : TrayLanguage::kEnglish;
}

std::string tray_tooltip(const TrayUpdatePayload& payload, bool record_sign) {
  if (!payload.recording) return "Kavro";
  if (payload.paused) return "Kavro \u2014 " + std::to_string(payload.elapsed_secs) + "s paused";
  char seconds[8];
  std::snprintf(seconds, sizeof(seconds), "%02u", static_cast<unsigned>(payload.elapsed_secs % 60));
  // Without a font that draws the recording sign, the status area would show
  // an empty box in its place: it is left out then.
  return std::string("Kavro \u2014 ") + (record_sign ? "\u23FA " : "") + "Recording  " +
         std::to_string(payload.elapsed_secs / 60) + ":" + seconds;
}

}  // namespace kavro::live
