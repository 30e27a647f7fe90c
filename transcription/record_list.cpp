// transcription/record_list.cpp
#include "transcription/record_list.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "store/record_store.h"
#include "store/unicode_space.h"
#include "transcription/transcription_record.h"

namespace kavro::transcription {
namespace {

// Only A–Z are folded. UTF-8 bytes of multibyte characters are 0x80 or above and compare
// unchanged, so Chinese text must match exactly.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Null for a missing key, so a summary always holds every key.
OrderedJson member_or_null(const Json& record, const char* key) {
  const Json* v = json_member(record, key);
  return v != nullptr ? OrderedJson(*v) : OrderedJson(nullptr);
}

// A missing or non-string value never matches.
bool string_holds(const Json* value, std::string_view needle) {
  return value != nullptr && value->is_string() &&
         contains_folded(value->get_ref<const std::string&>(), needle);
}

// An empty transcriptText string does not count; an empty or non-array segments value does not
// count either.
bool has_transcript(const Json& record) {
  const Json* text = json_member(record, "transcriptText");
  if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
    return true;
  }
  const Json* segments = json_member(record, "segments");
  return segments != nullptr && segments->is_array() && !segments->empty();
}

// Checks the title and transcriptText first, then each segment's text or translatedText, and stops
// at the first hit. Records without a segment array match only on the first two.
bool record_matches(const Json& record, std::string_view needle) {
  if (string_holds(json_member(record, "title"), needle) ||
      string_holds(json_member(record, "transcriptText"), needle)) {
    return true;
  }
  const Json* segments = json_member(record, "segments");
  if (segments == nullptr || !segments->is_array()) return false;
  return std::any_of(segments->begin(), segments->end(), [&](const Json& s) {
    return string_holds(json_member(s, "text"), needle) ||
           string_holds(json_member(s, "translatedText"), needle);
  });
}

OrderedJson summary_of(const Json& record) {
  OrderedJson s = OrderedJson::object();
  s["id"] = member_or_null(record, "id");
  s["title"] = member_or_null(record, "title");
  s["createdAt"] = member_or_null(record, "createdAt");
  s["durationMs"] = member_or_null(record, "durationMs");
  s["status"] = member_or_null(record, "status");
  s["hasTranscript"] = has_transcript(record);
  return s;
}

}  // namespace

// The early return matters. std::search returns text.begin() for an empty needle, which equals
// end() for empty text, so without it ("", "") would answer false.
bool contains_folded(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
  return it != text.end();
}

// Whole records ignore search. The search text is trimmed first, so "  " keeps every summary. The
// order is store::listing_order's.
Result<OrderedJson> list_answer(const AppPaths& app, const ListRequest& request) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<Json>> records,
                         store::read_store(app, store::kRecordingStore));
  const std::string needle =
      request.search ? std::string(store::trim_space(*request.search)) : std::string();
  OrderedJson out = OrderedJson::array();
  for (const Json* r : store::listing_order(*records)) {
    if (!request.summaries) {
      out.push_back(OrderedJson(*r));
    } else if (needle.empty() || record_matches(*r, needle)) {
      out.push_back(summary_of(*r));
    }
  }
  return out;
}

}  // namespace kavro::transcription
