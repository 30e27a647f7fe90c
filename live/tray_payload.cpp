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

std::string tray_tooltip(const TrayUpdatePayload& payload, TrayLanguage language) {
  if (!payload.recording) return "Kavro";
  // The tooltip follows the page's language, where the tray's own texts are
  // English only: a tooltip in a language the user did not choose is a
  // plainly wrong result. Until the page has told it, the tray's own texts.
  const bool chinese = language == TrayLanguage::kChinese;
  const std::string secs = std::to_string(payload.elapsed_secs);
  if (payload.paused) {
    return chinese ? "Kavro \u2014 \u5DF2\u6682\u505C " + secs + " \u79D2"  // 已暂停 <n> 秒
                   : "Kavro \u2014 " + secs + "s paused";
  }
  char seconds[8];
  std::snprintf(seconds, sizeof(seconds), "%02u", static_cast<unsigned>(payload.elapsed_secs % 60));
  // No recording sign: the desktop's default fonts lack it, and it would show
  // as an empty box.
  return std::string(chinese ? "Kavro \u2014 \u5F55\u97F3\u4E2D  "  // 录音中
                             : "Kavro \u2014 Recording  ") +
         std::to_string(payload.elapsed_secs / 60) + ":" + seconds;
}

}  // namespace kavro::live
