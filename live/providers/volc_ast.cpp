// live/providers/volc_ast.cpp
#include "live/providers/volc_ast.h"

#include "base/path_text.h"

namespace kavro::live::volc_ast {
namespace {

// Written twice into the user message, under fields 1 and 2.
constexpr char kClientName[] = "kavro-desktop";

// Base-128, low seven bits first, with the high bit set on every byte except the last: 200 becomes
// 0xC8 0x01 and 16000 becomes 0x80 0x7D.
void put_varint(std::string& buffer, uint64_t value) {
  while (value >= 0x80) {
    buffer.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<char>(value));
}

// A varint field; nothing at all for zero.
void put_varint_field(std::string& buffer, uint32_t field, uint64_t value) {
  // So a false flag or an event of 0 leaves nothing in the output.
  if (value == 0) return;
  // Wire type 0 adds nothing to the key, so field 2 gives the key byte 0x10.
  put_varint(buffer, static_cast<uint64_t>(field) << 3);
  put_varint(buffer, value);
}

}  // namespace

std::string encode_request(int32_t event, const SessionConfig& config, std::string_view audio) {
  // Fields in number order; zero values, empty strings and empty messages are
  // left out. Nested messages are built in `nested`, then copied in.
  std::string out;
  // Room for the audio plus the fixed header fields, so the buffer rarely has to grow.
  out.reserve(audio.size() + 128);
  std::string nested;
  // An empty session id leaves nested empty, and put_message then writes no meta field at all.
  put_bytes(nested, 6, config.provider_session_id);
  put_message(out, 1, nested);
  // Widening through int64 first means a negative event would sign-extend to a ten-byte varint;
  // events 100, 102 and 200 take one or two bytes.
  put_varint_field(out, 2, static_cast<uint64_t>(static_cast<int64_t>(event)));
  // Each nested message starts from an empty buffer; without the clear, the previous message's
  // bytes would be written again.
  nested.clear();
  put_bytes(nested, 1, kClientName);
  put_bytes(nested, 2, kClientName);
  put_message(out, 3, nested);
  nested.clear();
  put_bytes(nested, 4, "pcm");
  put_varint_field(nested, 7, 16000);
  put_varint_field(nested, 8, 16);
  put_varint_field(nested, 9, 1);
  // Audio is the last field of message 4. An empty view adds nothing, and the message is never
  // empty because the format fields before it always write.
  put_bytes(nested, 14, audio);
  put_message(out, 4, nested);
  nested.clear();
  // Empty languages are left out, and auto_source writes 1 or nothing.
  put_bytes(nested, 1, config.mode);
  put_bytes(nested, 2, config.source_language);
  put_bytes(nested, 3, config.target_language);
  put_varint_field(nested, 6, config.auto_source ? 1 : 0);
  put_message(out, 6, nested);
  return out;
}

// The key is the field number times eight plus wire type 2, followed by the length as a varint.
// Field 4 gives 0x22, and a 200-byte payload has the length bytes 0xC8 0x01.
void put_bytes(std::string& buffer, uint32_t field, std::string_view payload) {
  if (payload.empty()) return;
  put_varint(buffer, (static_cast<uint64_t>(field) << 3) | 2);
  put_varint(buffer, payload.size());
  buffer.append(payload);
}

// A nested message is encoded exactly like bytes, so empty messages are left out in the same way.
void put_message(std::string& buffer, uint32_t field, std::string_view payload) {
  put_bytes(buffer, field, payload);
}

// Nine bytes carry 63 bits. A tenth byte adds only its lowest bit, as bit 63, and its other data
// bits are dropped; a continuation bit on it is an overflow.
Result<uint64_t> Reader::varint() {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= input_.size()) return Error("truncated varint");
    const auto byte = static_cast<uint8_t>(input_[pos_++]);
    if (i == 9) {
      if (byte & 0x80) return Error("varint overflow");
      value |= static_cast<uint64_t>(byte & 0x01) << 63;
      return value;
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return Error("varint overflow");  // not reached
}

Result<std::string_view> Reader::take(uint64_t count) {
  // Checked before the addition, so pos_ + count cannot wrap around on a huge declared length.
  if (count > SIZE_MAX - pos_) return Error("field length overflow");
  if (pos_ + count > input_.size()) return Error("truncated field");
  std::string_view out = input_.substr(pos_, count);
  pos_ += count;
  return out;
}

Result<std::optional<Field>> Reader::next_field() {
  // End of input is the normal end of a message, not an error.
  if (pos_ >= input_.size()) return std::optional<Field>();
  Result<uint64_t> key = varint();
  if (!key.ok()) return key.status();
  Field field;
  field.number = static_cast<uint32_t>(*key >> 3);
  if (field.number == 0) return Error("invalid protobuf field number 0");
  // Wire types 3 and 4 (groups), 6 and 7 fall through to the default error.
  const uint64_t wire = *key & 7;
  switch (wire) {
    case 0: {
      Result<uint64_t> v = varint();
      if (!v.ok()) return v.status();
      field.kind = Field::Kind::kVarint;
      field.value = *v;
      break;
    }
    case 1:
    case 5: {
      const size_t width = wire == 1 ? 8 : 4;
      Result<std::string_view> raw = take(width);
      if (!raw.ok()) return raw.status();
      uint64_t v = 0;
      for (size_t i = 0; i < width; ++i) {
        // Little-endian: the first byte read is the lowest.
        v |= static_cast<uint64_t>(static_cast<uint8_t>((*raw)[i])) << (8 * i);
      }
      field.kind = wire == 1 ? Field::Kind::kFixed64 : Field::Kind::kFixed32;
      field.value = v;
      break;
    }
    case 2: {
      Result<uint64_t> length = varint();
      if (!length.ok()) return length.status();
      Result<std::string_view> raw = take(*length);
      if (!raw.ok()) return raw.status();
      field.kind = Field::Kind::kBytes;
      // A view into the reader's input, so the input must outlive the field.
      field.bytes = *raw;
      break;
    }
    default:
      return Error("unsupported protobuf wire type " + std::to_string(wire));
  }
  return std::optional<Field>(field);
}

// Unknown field numbers, and known ones with an unexpected wire type, are skipped. A repeated
// field overwrites the earlier value. Any reader error, including one inside the meta message,
// fails the whole decode.
Result<Response> decode_response(std::string_view bytes) {
  Response r;
  Reader reader(bytes);
  while (true) {
    Result<std::optional<Field>> next = reader.next_field();
    if (!next.ok()) return next.status();
    if (!next->has_value()) break;
    const Field& f = **next;
    const bool varint = f.kind == Field::Kind::kVarint;
    const bool bytes_field = f.kind == Field::Kind::kBytes;
    switch (f.number) {
      case 1: {
        if (!bytes_field) break;
        Reader meta(f.bytes);
        while (true) {
          Result<std::optional<Field>> m = meta.next_field();
          if (!m.ok()) return m.status();
          if (!m->has_value()) break;
          const Field& mf = **m;
          if (mf.number == 1 && mf.kind == Field::Kind::kBytes) {
            // utf8_lossy turns invalid bytes into the replacement character, as the decoding test
            // checks.
            r.provider_session_id = utf8_lossy(mf.bytes);
          } else if (mf.number == 3 && mf.kind == Field::Kind::kVarint) {
            // Keeps the low 32 bits as a signed value, so 2^32 + 500 reads as 500. The other int32
            // fields below are read the same way.
            r.status_code = static_cast<int32_t>(static_cast<uint32_t>(mf.value));
          } else if (mf.number == 4 && mf.kind == Field::Kind::kBytes) {
            r.message = utf8_lossy(mf.bytes);
          }
        }
        break;
      }
      case 2:
        if (varint) r.event = static_cast<int32_t>(static_cast<uint32_t>(f.value));
        break;
      case 3:
        // data is copied as raw bytes, unlike the text fields.
        if (bytes_field) r.data = std::string(f.bytes);
        break;
      case 4:
        if (bytes_field) r.text = utf8_lossy(f.bytes);
        break;
      case 5:
        if (varint) r.start_time = static_cast<int32_t>(static_cast<uint32_t>(f.value));
        break;
      case 6:
        if (varint) r.end_time = static_cast<int32_t>(static_cast<uint32_t>(f.value));
        break;
      case 7:
        if (varint) r.speaker_changed = f.value != 0;
        break;
      default:
        break;
    }
  }
  return r;
}

// Codes 150 and 154 get names here although the header defines no constant for them.
std::string_view event_name(int32_t event) {
  switch (event) {
    case 100:
      return "StartSession";
    case 102:
      return "FinishSession";
    case 150:
      return "SessionStarted";
    case 151:
      return "SessionCanceled";
    case 152:
      return "SessionFinished";
    case 153:
      return "SessionFailed";
    case 154:
      return "UsageResponse";
    case 200:
      return "TaskRequest";
    case 650:
      return "SourceSubtitleStart";
    case 651:
      return "SourceSubtitleResponse";
    case 652:
      return "SourceSubtitleEnd";
    case 653:
      return "TranslationSubtitleStart";
    case 654:
      return "TranslationSubtitleResponse";
    case 655:
      return "TranslationSubtitleEnd";
    default:
      return "Unknown";
  }
}

}  // namespace kavro::live::volc_ast
