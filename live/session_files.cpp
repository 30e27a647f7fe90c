// live/session_files.cpp
#include "live/session_files.h"

#include <set>
#include <string>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_parse.h"

namespace kavro::live {
namespace {

// Parses one JSON object and refuses a top-level key given twice.
Result<Json> parse_unique_object(std::string_view text) {
  // seen holds every top-level key met so far, and duplicate keeps only the first repeated one, so
  // the error names it: {"a":1,"b":2,"a":3} gives "duplicate field `a`".
  std::set<std::string> seen;
  std::string duplicate;
  // Only key events at depth 1 are checked, so keys inside nested values may repeat. Returning
  // true keeps every value, so the callback never changes what is parsed.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && duplicate.empty()) {
        duplicate = parsed.get<std::string>();
      }
    }
    return true;
  };
  // The reader with the depth cap goes first; the one that watches the keys
  // then reads a value known to be shallow.
  if (Result<Json> checked = parse_json(text);
      !checked.ok() && is_json_too_deep(checked.status())) {
    return checked.status();
  }
  // Any other failure of the first reader falls through here: the second parse fails on the same
  // text, and its exception message is the one reported.
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return InvalidArgument(e.what());
  }
  // The parse itself succeeds with a repeated key, so the repeat is refused only after it.
  if (!duplicate.empty()) return InvalidArgument("duplicate field `" + duplicate + "`");
  // A top-level array or scalar is refused under the manifest's type name.
  if (!value.is_object()) return json_type_error(value, "struct RecoveryManifest");
  return value;
}

// An absent key fails with the key's name. A null or any non-string value fails in decode_string.
Result<std::string> required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return json_missing_field(key);
  return decode_string(*it);
}

// Absent and null both give an empty optional. Any other non-string value fails.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  KAVRO_ASSIGN_OR_RETURN(std::string text, decode_string(*it));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// The required keys are read in this order, so the first missing or mistyped one is the one
// reported. For example, a text lacking both title and startedAt reports title.
Result<RecoveryManifest> parse_recovery_manifest(std::string_view text) {
  KAVRO_ASSIGN_OR_RETURN(Json object, parse_unique_object(text));
  RecoveryManifest m;
  KAVRO_ASSIGN_OR_RETURN(m.session_id, required_text(object, "sessionId"));
  KAVRO_ASSIGN_OR_RETURN(m.title, required_text(object, "title"));
  KAVRO_ASSIGN_OR_RETURN(m.source_language, required_text(object, "sourceLanguage"));
  KAVRO_ASSIGN_OR_RETURN(m.target_language, required_text(object, "targetLanguage"));
  KAVRO_ASSIGN_OR_RETURN(m.started_at, required_text(object, "startedAt"));
  KAVRO_ASSIGN_OR_RETURN(m.provider, optional_text(object, "provider"));
  return m;
}

Result<RecoveryManifest> read_recovery_manifest(const std::filesystem::path& path) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(path));
  // read_whole_file gives no text for a missing file, which is reported as NotFound in the
  // system's own wording.
  if (!text) return NotFound("No such file or directory (os error 2)");
  return parse_recovery_manifest(*text);
}

Result<LiveSegment> decode_live_segment(const Json& value) {
  if (!value.is_object()) return json_type_error(value, "struct LiveSegment");
  // Every required key is checked for presence before any is decoded, so a missing key is reported
  // ahead of a mistyped key earlier in the list.
  for (const char* key : {"id", "sessionId", "epoch", "source", "recognizedText", "translatedText",
                          "startMs", "isFinal"}) {
    if (json_member(value, key) == nullptr) return json_missing_field(key);
  }
  LiveSegment s;
  KAVRO_ASSIGN_OR_RETURN(s.id, decode_string(value["id"]));
  KAVRO_ASSIGN_OR_RETURN(s.session_id, decode_string(value["sessionId"]));
  KAVRO_ASSIGN_OR_RETURN(uint64_t epoch, decode_u64(value["epoch"]));
  // epoch is decoded as u64 and then range-checked: 4294967295 is kept, and 4294967296 is refused
  // as not a u32.
  if (epoch > UINT32_MAX) return json_value_error(value["epoch"], "u32");
  s.epoch = static_cast<uint32_t>(epoch);
  KAVRO_ASSIGN_OR_RETURN(s.source, decode_audio_source(value["source"]));
  KAVRO_ASSIGN_OR_RETURN(s.recognized_text, decode_string(value["recognizedText"]));
  KAVRO_ASSIGN_OR_RETURN(s.translated_text, decode_string(value["translatedText"]));
  KAVRO_ASSIGN_OR_RETURN(s.start_ms, decode_u64(value["startMs"]));
  // When endMs is absent or null, s.end_ms keeps the value LiveSegment gives it by default.
  if (const Json* end = json_member(value, "endMs"); end != nullptr && !end->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(uint64_t end_ms, decode_u64(*end));
    s.end_ms = end_ms;
  }
  KAVRO_ASSIGN_OR_RETURN(s.is_final, decode_bool(value["isFinal"]));
  KAVRO_ASSIGN_OR_RETURN(s.provider_stream_id, optional_text(value, "providerStreamId"));
  KAVRO_ASSIGN_OR_RETURN(s.task_id, optional_text(value, "taskId"));
  KAVRO_ASSIGN_OR_RETURN(s.echo_of, optional_text(value, "echoOf"));
  if (const Json* speaker = json_member(value, "speaker");
      speaker != nullptr && !speaker->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(uint64_t n, decode_u64(*speaker));
    if (n > UINT32_MAX) return json_value_error(*speaker, "u32");
    s.speaker = static_cast<uint32_t>(n);
  }
  if (const Json* f = json_member(value, "recognizedFinal"); f != nullptr && !f->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(s.recognized_final, decode_bool(*f));
  }
  if (const Json* f = json_member(value, "translatedFinal"); f != nullptr && !f->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(s.translated_final, decode_bool(*f));
  }
  return s;
}

// This uses the same two-reader order as parse_unique_object, without the repeated-key check.
Result<std::vector<LiveSegment>> parse_segments(std::string_view text) {
  if (Result<Json> checked = parse_json(text);
      !checked.ok() && is_json_too_deep(checked.status())) {
    return checked.status();
  }
  Json value;
  try {
    value = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return InvalidArgument(e.what());
  }
  if (!value.is_array()) return json_type_error(value, "a sequence");
  std::vector<LiveSegment> out;
  // Items are decoded in array order, and the first bad item's error is returned.
  for (const Json& item : value) {
    KAVRO_ASSIGN_OR_RETURN(LiveSegment s, decode_live_segment(item));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavro::live
