// transcription/engines/output_normalise.cpp
#include "transcription/engines/output_normalise.h"

#include <cmath>
#include <limits>

#include "base/json_parse.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "transcription/engines/segment_join.h"
#include "transcription/engines/sidecar_support.h"

namespace kavro::stt {
namespace {

// Passes nullptr to store::value_text when the key is missing; a non-object gives "".
std::string vt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return store::value_text(it == obj.end() ? nullptr : &*it);
}

// An integer JSON value that fits a signed 64-bit number.
std::optional<int64_t> as_i64(const Json& v) {
  // An unsigned value above INT64_MAX is refused rather than wrapped. For example,
  // 9223372036854775808 gives none.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Floating-point values pass neither check and give none, so offset_ms moves on to its next key.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Digits only with one optional leading "+".
std::optional<uint64_t> unsigned_label(const std::string& label) {
  // "+7" gives 7; "", "+", "-1" and "1a" give none.
  std::string_view digits = label;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // n * 10 + d stays within range exactly when n <= (max - d) / 10 in integer division. The
    // check runs before multiplying, so a 20-digit label above UINT64_MAX gives none instead of
    // wrapping.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Lines are scanned from the last one back. Only the last line that starts with '{' or '[' is
// parsed, so earlier log lines are ignored. If that line fails to parse, the error is returned and
// earlier lines are not tried.
Result<Json> parse_funasr_json(std::string_view text) {
  std::vector<std::string> lines = output_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trim_text(*it);
    if (line.empty() || (line.front() != '{' && line.front() != '[')) continue;
    Result<Json> parsed = parse_json(line);
    if (!parsed.ok()) return Error(parsed.error());
    return parsed;
  }
  return Error(kFunasrNoJson);
}

Json normalize_funasr_output(const Json& value) {
  // For an array, only its first element is read. An empty array is used as it is, which yields no
  // segments and empty text.
  const Json& result = value.is_array() && !value.empty() ? value[0] : value;
  Json segments = Json::array();
  const Json* info = nullptr;
  if (result.is_object()) {
    auto it = result.find("sentence_info");
    if (it != result.end() && it->is_array()) info = &*it;
  }
  if (info != nullptr) {
    // n counts every item, skipped ones too, so ids keep the item's position: a third item becomes
    // "seg-3" even when the second item was dropped.
    size_t n = 0;
    for (const Json& item : *info) {
      ++n;
      std::string text = vt(item, "sentence");
      if (text.empty()) text = vt(item, "text");
      if (text.empty()) continue;
      std::optional<std::string> label;
      if (item.is_object()) {
        auto spk = item.find("spk");
        // "spk" takes precedence over "speaker". A blank string gives no label, and a number keeps
        // its JSON text, such as "0" or "1.5".
        if (spk == item.end()) spk = item.find("speaker");
        if (spk != item.end()) {
          if (spk->is_string()) {
            std::string t = trim_text(spk->get<std::string>());
            if (!t.empty()) label = t;
          } else if (spk->is_number()) {
            label = spk->dump();
          }
        }
      }
      std::string number;
      if (label) {
        std::optional<uint64_t> u = unsigned_label(*label);
        // Numeric labels are shifted to start at 1, so raw "0" becomes number "1" and speakerId
        // "spk-1". Non-numeric labels such as "A" are used as they are. UINT64_MAX is excluded so
        // that adding 1 cannot overflow.
        number = u && *u < std::numeric_limits<uint64_t>::max() ? std::to_string(*u + 1) : *label;
      }
      Json seg = Json::object();
      std::string name = vt(item, "speakerName");
      if (name.empty()) name = vt(item, "speaker_name");
      // An explicit speakerName or speaker_name wins. Otherwise the name is a fixed prefix
      // followed by the shifted number, or null when there is no label.
      if (!name.empty()) {
        seg["speakerName"] = name;
      } else if (label) {
        seg["speakerName"] = "发言人" + number;
      } else {
        seg["speakerName"] = nullptr;
      }
      seg["speakerId"] = label ? Json("spk-" + number) : Json(nullptr);
      // rawSpeaker keeps the label before the shift.
      seg["rawSpeaker"] = label ? Json(*label) : Json(nullptr);
      auto get = [&item](const char* key) -> const Json* {
        if (!item.is_object()) return nullptr;
        auto it = item.find(key);
        return it == item.end() ? nullptr : &*it;
      };
      // Start and end are copied as they are, with no unit conversion, and are null when absent.
      seg["startMs"] = get("start") ? *get("start") : Json(nullptr);
      seg["endMs"] = get("end") ? *get("end") : Json(nullptr);
      // "confidence" takes precedence over "score".
      if (get("confidence")) {
        seg["confidence"] = *get("confidence");
      } else if (get("score")) {
        seg["confidence"] = *get("score");
      } else {
        seg["confidence"] = nullptr;
      }
      seg["voiceprintId"] = get("voiceprint_id") ? *get("voiceprint_id") : Json(nullptr);
      seg["text"] = text;
      seg["id"] = "seg-" + std::to_string(n);
      segments.push_back(std::move(seg));
    }
  }
  // The engine's own whole text is preferred; the joined segment texts are used only when it is
  // empty.
  std::string whole = vt(result, "text");
  if (whole.empty()) {
    std::vector<Json> list(segments.begin(), segments.end());
    whole = join_segment_texts(list);
  }
  return Json{{"text", whole}, {"segments", segments}};
}

std::optional<int64_t> offset_ms(const Json& item, std::string_view bound, std::string_view ms_key,
                                 std::string_view seconds_key) {
  // Lookup order is offsets.<bound>, then the milliseconds key, then the seconds key. For example,
  // {"start": 1.2345} gives 1234.
  if (!item.is_object()) return std::nullopt;
  auto offsets = item.find("offsets");
  if (offsets != item.end() && offsets->is_object()) {
    auto b = offsets->find(std::string(bound));
    if (b != offsets->end()) {
      if (auto v = as_i64(*b)) return v;
    }
  }
  auto ms = item.find(std::string(ms_key));
  if (ms != item.end()) {
    if (auto v = as_i64(*ms)) return v;
  }
  auto sec = item.find(std::string(seconds_key));
  if (sec != item.end() && sec->is_number()) {
    // Seconds are truncated toward zero; NaN gives 0. Values outside int64 are clamped to its
    // limits, because converting an out-of-range double to an integer is undefined in C++.
    const double v = std::trunc(sec->get<double>() * 1000.0);
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
      return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::vector<Json> normalize_whisper_output(const Json& value) {
  const Json* list = nullptr;
  if (value.is_object()) {
    // The first of these keys that holds an array is used, and the rest are ignored.
    for (const char* key : {"transcription", "segments", "result"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  std::vector<Json> out;
  if (list == nullptr) return out;
  size_t i = 0;
  for (const Json& item : *list) {
    ++i;
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    std::string text = trim_text(t->get<std::string>());
    // Text that is blank after trimming drops the item, but the id still uses the item's original
    // index.
    if (text.empty()) continue;
    Json seg = Json::object();
    seg["id"] = "seg-" + std::to_string(i);
    seg["text"] = text;
    // Missing times become 0 here, whereas funasr segments leave them null.
    seg["startMs"] = offset_ms(item, "from", "startMs", "start").value_or(0);
    seg["endMs"] = offset_ms(item, "to", "endMs", "end").value_or(0);
    auto s = item.find("speaker");
    // A whisper speaker string is used verbatim with no shift: "2" becomes "spk-2". A missing or
    // non-string speaker gives null fields.
    if (s != item.end() && s->is_string()) {
      const std::string speaker = s->get<std::string>();
      seg["speakerId"] = "spk-" + speaker;
      seg["speakerName"] = speaker;
      seg["rawSpeaker"] = speaker;
    } else {
      seg["speakerId"] = nullptr;
      seg["speakerName"] = nullptr;
      seg["rawSpeaker"] = nullptr;
    }
    out.push_back(std::move(seg));
  }
  return out;
}

std::optional<SttOutput> vibevoice_output(std::string_view stdout_bytes) {
  std::string joined;
  // Output is decoded lossily. Marker lines, "[ERROR]" lines and blank lines are dropped, and the
  // remaining lines are joined with single blanks.
  for (const std::string& raw : output_lines(utf8_lossy(stdout_bytes))) {
    std::string line = trim_text(raw);
    if (line.empty() || line == "---READY---" || line == "---ACK---" || line == "---END---" ||
        line.rfind("[ERROR]", 0) == 0) {
      continue;
    }
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  // When no text is left the result is none rather than an empty transcript.
  if (trim_text(joined).empty()) return std::nullopt;
  SttOutput out;
  out.text = joined;
  // The whole text becomes one segment with a single fixed speaker and both times 0.
  out.segments.push_back(Json{{"text", joined},
                              {"speakerId", "spk-1"},
                              {"speakerName", "发言人1"},
                              {"startMs", 0},
                              {"endMs", 0}});
  return out;
}

std::string join_segment_texts(const std::vector<Json>& segments) {
  std::string out;
  for (const Json& seg : segments) {
    // Non-object segments and non-string texts are skipped; append_segment_text decides how the
    // pieces are separated.
    if (!seg.is_object()) continue;
    auto t = seg.find("text");
    if (t != seg.end() && t->is_string())
      append_segment_text(out, t->get_ref<const std::string&>());
  }
  return out;
}

// Overwrites the speaker fields of each object segment. The raw "0" matches how funasr's raw label
// "0" maps to "spk-1".
void label_single_speaker(std::vector<Json>& segments) {
  for (Json& seg : segments) {
    if (!seg.is_object()) continue;
    seg["speakerId"] = "spk-1";
    seg["speakerName"] = "发言人1";
    seg["rawSpeaker"] = "0";
  }
}

}  // namespace kavro::stt
