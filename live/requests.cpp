// live/requests.cpp
#include "live/requests.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/ascii_text.h"
#include "base/json_decode.h"

namespace kavro::live {
namespace {

// Reads the members of a request by key (object) or position (array).
class Members {
 public:
  // An array may be shorter than the key list: missing trailing positions read as absent. A longer
  // array is refused.
  static Result<Members> of(const Json& value, std::string_view record,
                            std::vector<std::string_view> keys) {
    if (!value.is_object() && !value.is_array()) {
      return json_type_error(value, "struct " + std::string(record));
    }
    if (value.is_array() && value.size() > keys.size()) {
      return json_invalid_length(value.size(), "fewer elements in struct " + std::string(record));
    }
    return Members(value, std::move(keys));
  }

  // For an array, a key's index in keys_ is its position. A key outside keys_ gets index
  // keys_.size(), which is never below the array's size after the check in of(), so it yields
  // nullptr. For an object only the asked keys are looked up, so unknown keys are ignored.
  const Json* find(std::string_view key) const {
    auto pos = std::find(keys_.begin(), keys_.end(), key);
    if (value_.is_array()) {
      const size_t i = static_cast<size_t>(pos - keys_.begin());
      return i < value_.size() ? &value_[i] : nullptr;
    }
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }

  template <typename T, typename Decode>
  Status required(std::string_view key, T& out, Decode decode) const {
    const Json* m = find(key);
    if (m == nullptr) return json_missing_field(key);
    KAVRO_ASSIGN_OR_RETURN(out, decode(*m));
    return Status::Ok();
  }

  template <typename T, typename Decode>
  Status optional(std::string_view key, std::optional<T>& out, Decode decode) const {
    const Json* m = find(key);
    // Absent or null leaves `out` untouched, so the caller's default stands.
    if (m == nullptr || m->is_null()) return Status::Ok();
    KAVRO_ASSIGN_OR_RETURN(T v, decode(*m));
    out = std::move(v);
    return Status::Ok();
  }

 private:
  Members(const Json& value, std::vector<std::string_view> keys)
      : value_(value), keys_(std::move(keys)) {}
  // This is a reference: a Members must not outlive the Json given to of().
  const Json& value_;
  std::vector<std::string_view> keys_;
};

// 4294967296 (UINT32_MAX + 1) decodes as a u64 but is refused here.
Result<uint32_t> decode_u32(const Json& value) {
  KAVRO_ASSIGN_OR_RETURN(uint64_t v, decode_u64(value));
  if (v > UINT32_MAX) return json_value_error(value, "u32");
  return static_cast<uint32_t>(v);
}

// The first item that is not a string ends the decoding with that item's error.
Result<std::vector<std::string>> decode_strings(const Json& value) {
  if (!value.is_array()) return json_type_error(value, "a sequence");
  std::vector<std::string> out;
  for (const Json& item : value) {
    KAVRO_ASSIGN_OR_RETURN(std::string s, decode_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The empty list counts as wanting the mic, matching sources_argument's "mic" for [].
bool StartRequest::wants_mic() const {
  return audio_sources.empty() ||
         std::find(audio_sources.begin(), audio_sources.end(), "mic") != audio_sources.end();
}

std::string StartRequest::sources_argument() const { return live::sources_argument(audio_sources); }

Result<StartRequest> decode_start_request(const Json& value) {
  // The key order sets the array positions: in the array form, audioSources is element 6 and
  // voiceEnhancement is element 10.
  KAVRO_ASSIGN_OR_RETURN(
      Members m, Members::of(value, "StartRequest",
                             {"sessionId", "title", "sourceLanguage", "targetLanguage", "epoch",
                              "connections", "audioSources", "micDeviceId", "systemDeviceId",
                              "dualChannel", "voiceEnhancement"}));
  StartRequest r;
  KAVRO_RETURN_IF_ERROR(m.required("sessionId", r.session_id, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("title", r.title, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("sourceLanguage", r.source_language, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("targetLanguage", r.target_language, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("epoch", r.epoch, decode_u32));
  KAVRO_RETURN_IF_ERROR(m.required("connections", r.connections, decode_connections));
  // This is decoded into an optional so that absence or null keeps the empty list, which means the
  // mic.
  std::optional<std::vector<std::string>> sources;
  KAVRO_RETURN_IF_ERROR(m.optional("audioSources", sources, decode_strings));
  if (sources) r.audio_sources = std::move(*sources);
  KAVRO_RETURN_IF_ERROR(m.optional("micDeviceId", r.mic_device_id, decode_string));
  KAVRO_RETURN_IF_ERROR(m.optional("systemDeviceId", r.system_device_id, decode_string));
  std::optional<bool> dual, enhance;
  KAVRO_RETURN_IF_ERROR(m.optional("dualChannel", dual, decode_bool));
  KAVRO_RETURN_IF_ERROR(m.optional("voiceEnhancement", enhance, decode_bool));
  // Absent or null flags become dual channel on and enhancement off.
  r.dual_channel = dual.value_or(true);
  r.voice_enhancement = enhance.value_or(false);
  return r;
}

Result<ResumeRequest> decode_resume_request(const Json& value) {
  KAVRO_ASSIGN_OR_RETURN(
      Members m, Members::of(value, "ResumeRequest", {"sessionId", "epoch", "connections"}));
  ResumeRequest r;
  KAVRO_RETURN_IF_ERROR(m.required("sessionId", r.session_id, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("epoch", r.epoch, decode_u32));
  KAVRO_RETURN_IF_ERROR(m.required("connections", r.connections, decode_connections));
  return r;
}

Result<SetModeRequest> decode_set_mode_request(const Json& value) {
  KAVRO_ASSIGN_OR_RETURN(Members m, Members::of(value, "SetModeRequest",
                                                {"sessionId", "sourceLanguage", "targetLanguage",
                                                 "epoch", "connections"}));
  SetModeRequest r;
  KAVRO_RETURN_IF_ERROR(m.required("sessionId", r.session_id, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("sourceLanguage", r.source_language, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("targetLanguage", r.target_language, decode_string));
  KAVRO_RETURN_IF_ERROR(m.required("epoch", r.epoch, decode_u32));
  KAVRO_RETURN_IF_ERROR(m.required("connections", r.connections, decode_connections));
  return r;
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The checks are on bytes, so each byte of a multibyte UTF-8 character falls outside every range
  // and is refused.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // The id is joined to the recordings folder as a folder name: "." would
  // make the session's folder the recordings folder itself and ".." its
  // parent, so that a discard or clearing of the session would delete every
  // recording, or the folders above them: lost data.
  return id != "." && id != "..";
}

bool non_blank(std::string_view text) {
  return !is_ascii_blank(text);
}

std::string sources_argument(const std::vector<std::string>& audio_sources) {
  // Traces: {"system", "mic"} gives "both"; {"speaker"} has neither word and falls through to
  // "both"; {"mic", "mic"} gives "mic".
  if (audio_sources.empty()) return "mic";
  auto holds = [&](std::string_view s) {
    return std::find(audio_sources.begin(), audio_sources.end(), s) != audio_sources.end();
  };
  if (holds("system")) return holds("mic") ? "both" : "system";
  return holds("mic") ? "mic" : "both";
}

bool aec_enabled(const std::optional<std::string>& kavro_aec) {
  // Only the exact text "0" turns it off; "", "00", "false" and " 0" leave it on.
  return !(kavro_aec && *kavro_aec == "0");
}

bool aec_enabled() {
  const char* v = std::getenv("KAVRO_AEC");
  // An unset variable becomes nullopt, so the canceller is on.
  return aec_enabled(v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace kavro::live
