// live/providers/volc_ast.h
// The Volcano Engine simultaneous-interpretation wire codec: the request
// every binary frame carries, a small protobuf field writer and reader, and
// the decoded reply. Pure functions and
// value types; a Reader belongs to the one caller that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::live::volc_ast {

inline constexpr int32_t kStartSession = 100;
inline constexpr int32_t kFinishSession = 102;
inline constexpr int32_t kTaskRequest = 200;
inline constexpr int32_t kSessionCanceled = 151;
inline constexpr int32_t kSessionFinished = 152;
inline constexpr int32_t kSessionFailed = 153;
inline constexpr int32_t kSourceSubtitleStart = 650;
inline constexpr int32_t kSourceSubtitleResponse = 651;
inline constexpr int32_t kSourceSubtitleEnd = 652;
inline constexpr int32_t kTranslationSubtitleStart = 653;
inline constexpr int32_t kTranslationSubtitleResponse = 654;
inline constexpr int32_t kTranslationSubtitleEnd = 655;

// The parameters repeated in every request of one provider session.
struct SessionConfig {
  std::string provider_session_id;
  std::string mode = "s2t";
  std::string source_language;  // empty for an automatic source
  std::string target_language;
  bool auto_source = false;
};

// One request: meta, event, user, source audio (with `audio` when not
// empty) and the session parameters, in field order.
std::string encode_request(int32_t event, const SessionConfig& config, std::string_view audio);

// Appends one length-delimited field; nothing at all for an empty payload.
void put_bytes(std::string& buffer, uint32_t field, std::string_view payload);
void put_message(std::string& buffer, uint32_t field, std::string_view payload);

// One field of a protobuf message.
struct Field {
  enum class Kind : uint8_t { kVarint, kFixed64, kBytes, kFixed32 };
  uint32_t number = 0;
  Kind kind = Kind::kVarint;
  uint64_t value = 0;      // kVarint, kFixed64, kFixed32
  std::string_view bytes;  // kBytes: a slice of the input
};

// Walks the fields of one message; the input must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}
  // The next field, none at the end, or an error text.
  Result<std::optional<Field>> next_field();
  Result<uint64_t> varint();
  Result<std::string_view> take(uint64_t count);
  size_t position() const { return pos_; }

 private:
  std::string_view input_;
  size_t pos_ = 0;
};

// One decoded reply; absent fields keep their defaults.
struct Response {
  std::string provider_session_id;
  int32_t status_code = 0;
  std::string message;
  int32_t event = 0;
  std::string data;
  std::string text;
  int32_t start_time = 0;
  int32_t end_time = 0;
  bool speaker_changed = false;
};

Result<Response> decode_response(std::string_view bytes);

// "StartSession", "SessionFailed", ... or "Unknown".
std::string_view event_name(int32_t event);

}  // namespace kavro::live::volc_ast
