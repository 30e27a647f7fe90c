// live/live_types.cpp
#include "live/live_types.h"

#include "base/json_decode.h"

namespace kavro::live {
namespace {

// An absent member and a JSON null both decode to nothing. Any other non-string fails through
// decode_string.
Result<std::optional<std::string>> optional_text(const Json* member) {
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  KAVRO_ASSIGN_OR_RETURN(std::string text, decode_string(*member));
  return std::optional<std::string>(std::move(text));
}

// Only an object is accepted, and every value must be a string. The first non-string value fails
// the whole descriptor.
Result<std::optional<std::map<std::string, std::string>>> optional_extra(const Json* member) {
  using Extra = std::map<std::string, std::string>;
  if (member == nullptr || member->is_null()) return std::optional<Extra>();
  if (!member->is_object()) return json_type_error(*member, "a map");
  Extra extra;
  for (const auto& [key, value] : member->items()) {
    KAVRO_ASSIGN_OR_RETURN(std::string text, decode_string(value));
    extra.emplace(key, std::move(text));
  }
  return std::optional<Extra>(std::move(extra));
}

}  // namespace

std::string_view source_json_name(AudioSource source) {
  return source == AudioSource::kMic ? "mic" : "system";
}

std::string_view source_log_name(AudioSource source) {
  return source == AudioSource::kMic ? "Mic" : "System";
}

Result<AudioSource> decode_audio_source(const Json& value) {
  KAVRO_ASSIGN_OR_RETURN(std::string text, decode_string(value));
  if (text == "mic") return AudioSource::kMic;
  // Matching is exact and case-sensitive, so "Mic" is rejected with the error below.
  if (text == "system") return AudioSource::kSystem;
  return InvalidArgument("unknown variant `" + text + "`, expected `mic` or `system`");
}

Result<ConnectionDescriptor> decode_connection(const Json& value) {
  static constexpr const char* kKeys[] = {"source", "url", "provider", "apiKey", "extra"};
  const Json* members[5] = {};
  // The array form is positional, in kKeys order. Two to five elements fill the first members, and
  // the rest stay null and so count as absent. For example, ["mic", "u"] gives a source and a URL
  // with no provider, key or extra. One element or six fail on length.
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 5) {
      return json_invalid_length(value.size(), "struct ConnectionDescriptor with 5 elements");
    }
    for (size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    // Keys outside kKeys are ignored in the object form.
    for (size_t i = 0; i < 5; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) members[i] = &*it;
    }
  } else {
    return json_type_error(value, "struct ConnectionDescriptor");
  }
  // In the array form both of these are always set. In the object form a missing "source" is
  // reported before a missing "url".
  if (members[0] == nullptr) return json_missing_field("source");
  if (members[1] == nullptr) return json_missing_field("url");
  ConnectionDescriptor d;
  KAVRO_ASSIGN_OR_RETURN(d.source, decode_audio_source(*members[0]));
  KAVRO_ASSIGN_OR_RETURN(d.url, decode_string(*members[1]));
  KAVRO_ASSIGN_OR_RETURN(d.provider, optional_text(members[2]));
  KAVRO_ASSIGN_OR_RETURN(d.api_key, optional_text(members[3]));
  KAVRO_ASSIGN_OR_RETURN(d.extra, optional_extra(members[4]));
  return d;
}

// The first bad item fails the whole list. An empty array gives an empty vector.
Result<std::vector<ConnectionDescriptor>> decode_connections(const Json& value) {
  if (!value.is_array()) return json_type_error(value, "a sequence");
  std::vector<ConnectionDescriptor> out;
  for (const Json& item : value) {
    KAVRO_ASSIGN_OR_RETURN(ConnectionDescriptor d, decode_connection(item));
    out.push_back(std::move(d));
  }
  return out;
}

// Keys come out in assignment order. A missing end time, speaker or text option becomes null
// rather than being left out.
OrderedJson LiveSegment::to_json() const {
  auto opt_text = [](const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  OrderedJson j;
  j["id"] = id;
  j["sessionId"] = session_id;
  j["epoch"] = epoch;
  j["source"] = source_json_name(source);
  j["recognizedText"] = recognized_text;
  j["translatedText"] = translated_text;
  j["startMs"] = start_ms;
  j["endMs"] = end_ms ? OrderedJson(*end_ms) : OrderedJson(nullptr);
  j["isFinal"] = is_final;
  j["providerStreamId"] = opt_text(provider_stream_id);
  j["taskId"] = opt_text(task_id);
  j["echoOf"] = opt_text(echo_of);
  j["speaker"] = speaker ? OrderedJson(*speaker) : OrderedJson(nullptr);
  return j;
}

}  // namespace kavro::live
