// live/providers/volc_ast_test.cpp
// The Volcano Engine codec: the exact request bytes (start, audio, finish,
// automatic source, empty languages and session id left out), the field
// reader's edge cases, and the reply decoding rules.
#include "live/providers/volc_ast.h"

#include <gtest/gtest.h>

namespace kavro::live::volc_ast {
namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a byte string from ints, so expected encodings can be written out byte by byte.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Field 3 holds two entries of 15 bytes each (key, length 13, name), 30 in all, hence the length
// 0x1E.
std::string user_part() {
  return bytes({0x1A, 0x1E, 0x0A, 0x0D}) + "kavro-desktop" + bytes({0x12, 0x0D}) + "kavro-desktop";
}

// The format fields of message 4: "pcm" under field 4, then 16000 as the two-byte varint 0x80
// 0x7D, then two one-byte varints.
std::string audio_header() {
  return bytes({0x22, 0x03, 0x70, 0x63, 0x6D, 0x38, 0x80, 0x7D, 0x40, 0x10, 0x48, 0x01});
}

// Field 1, of length 38, wraps field 6, which holds the 36-character id.
std::string meta() { return bytes({0x0A, 0x26, 0x32, 0x24}) + kId; }

SessionConfig config(std::string source, std::string target, bool auto_source) {
  SessionConfig c;
  c.provider_session_id = kId;
  c.source_language = std::move(source);
  c.target_language = std::move(target);
  c.auto_source = auto_source;
  return c;
}

TEST(VolcRequest, StartForAnAutomaticSourceIsByteExact) {
  // With no source language, field 2 of the parameters is absent. The parameters take 11 bytes (5
  // for the mode, 4 for "zh", 2 for the auto flag), and the audio message is just its 12 header
  // bytes.
  const std::string expected = meta() + bytes({0x10, 0x64}) + user_part() + bytes({0x22, 0x0C}) +
                               audio_header() + bytes({0x32, 0x0B, 0x0A, 0x03}) + "s2t" +
                               bytes({0x1A, 0x02}) + "zh" + bytes({0x30, 0x01});
  EXPECT_EQ(encode_request(kStartSession, config("", "zh", true), {}), expected);
}

TEST(VolcRequest, AudioAndFinishWithAGivenSource) {
  const std::string params = bytes({0x32, 0x0D, 0x0A, 0x03}) + "s2t" + bytes({0x12, 0x02}) + "ja" +
                             bytes({0x1A, 0x02}) + "zh";
  // 3200 bytes of audio: key 0x72 for field 14, with the length 0x80 0x19. The audio message grows
  // to 12 + 3 + 3200 = 3215 bytes, written as 0x8F 0x19.
  const std::string audio(3200, '\x5A');
  const std::string with_audio = meta() + bytes({0x10, 0xC8, 0x01}) + user_part() +
                                 bytes({0x22, 0x8F, 0x19}) + audio_header() +
                                 bytes({0x72, 0x80, 0x19}) + audio + params;
  EXPECT_EQ(encode_request(kTaskRequest, config("ja", "zh", false), audio), with_audio);
  // Event 102 is the one-byte varint 0x66. The parameters are the same 13 bytes as in the audio
  // request, with no auto flag.
  const std::string finish =
      meta() + bytes({0x10, 0x66}) + user_part() + bytes({0x22, 0x0C}) + audio_header() + params;
  EXPECT_EQ(encode_request(kFinishSession, config("ja", "zh", false), {}), finish);
}

TEST(VolcRequest, EmptyPartsAreLeftOut) {
  // With no session id, the meta field disappears entirely and the output starts at the event.
  SessionConfig c = config("", "", false);
  c.provider_session_id.clear();
  const std::string expected = bytes({0x10, 0x66}) + user_part() + bytes({0x22, 0x0C}) +
                               audio_header() + bytes({0x32, 0x05, 0x0A, 0x03}) + "s2t";
  EXPECT_EQ(encode_request(kFinishSession, c, {}), expected);
}

TEST(VolcWriter, PutBytesAndPutMessage) {
  // Empty payloads write nothing; a 200-byte payload takes the two-byte length 0xC8 0x01.
  std::string buffer;
  put_bytes(buffer, 4, "");
  put_message(buffer, 1, "");
  EXPECT_EQ(buffer, "");
  put_bytes(buffer, 4, "ab");
  put_message(buffer, 6, std::string(200, 'x'));
  EXPECT_EQ(buffer, bytes({0x22, 0x02}) + "ab" + bytes({0x32, 0xC8, 0x01}) + std::string(200, 'x'));
}

TEST(VolcReader, EdgeTable) {
  struct Row {
    const char* name;
    std::string input;
    std::string error;  // empty: decodes
  };
  // The huge length decodes to 2^64 - 1 and trips the overflow check before the bounds check. A
  // tenth byte of 0x7F is accepted, since only its low bit is used. An error inside the meta
  // message fails the whole reply.
  const std::vector<Row> rows = {
      {"field 0", bytes({0x00, 0x01}), "invalid protobuf field number 0"},
      {"wire type 3", bytes({0x0B, 0x00}), "unsupported protobuf wire type 3"},
      {"wire type 4", bytes({0x0C}), "unsupported protobuf wire type 4"},
      {"wire type 6", bytes({0x0E}), "unsupported protobuf wire type 6"},
      {"wire type 7", bytes({0x0F}), "unsupported protobuf wire type 7"},
      {"truncated varint", bytes({0x10, 0x80}), "truncated varint"},
      {"truncated key", bytes({0x80}), "truncated varint"},
      {"ten-byte overflow",
       bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}),
       "varint overflow"},
      {"ten bytes", bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), ""},
      {"length past the end", bytes({0x22, 0x05, 0x61, 0x62}), "truncated field"},
      {"huge length", bytes({0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "field length overflow"},
      {"fixed64 cut", bytes({0x39, 0x01, 0x02}), "truncated field"},
      {"fixed32 cut", bytes({0x3D, 0x01}), "truncated field"},
      {"bad meta", bytes({0x0A, 0x02, 0x00, 0x00}), "invalid protobuf field number 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Response> r = decode_response(row.input);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

TEST(VolcReader, FieldsAndValues) {
  // Field 1 as the varint 150 (0x96 0x01), field 2 as fixed64, field 3 as one byte, field 4 as
  // fixed32, then the end of input.
  const std::string input = bytes({0x08, 0x96, 0x01, 0x11, 1,    2,    3,    4,    5,    6,
                                   7,    8,    0x1A, 0x01, 0x41, 0x25, 0xEF, 0xBE, 0xAD, 0xDE});
  Reader reader(input);
  auto f = reader.next_field();
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->number, 1u);
  EXPECT_EQ((*f)->value, 150u);
  f = reader.next_field();
  EXPECT_EQ((*f)->kind, Field::Kind::kFixed64);
  // Fixed values are little-endian: the first byte read is the lowest.
  EXPECT_EQ((*f)->value, 0x0807060504030201u);
  f = reader.next_field();
  EXPECT_EQ((*f)->kind, Field::Kind::kBytes);
  EXPECT_EQ((*f)->bytes, "A");
  f = reader.next_field();
  EXPECT_EQ((*f)->kind, Field::Kind::kFixed32);
  EXPECT_EQ((*f)->value, 0xDEADBEEFu);
  f = reader.next_field();
  ASSERT_TRUE(f.ok());
  // End of input gives an empty optional, not an error.
  EXPECT_FALSE(f->has_value());
  // Of a tenth byte only its lowest bit counts.
  const std::string tenth = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F});
  Reader ten(tenth);
  EXPECT_EQ(*ten.varint(), 1ULL << 63);
}

TEST(VolcResponse, DecodingRules) {
  // meta {1:"sid", 3:7, 4:"m"}, event 651 twice (the last wins), data, text
  // with an invalid byte, times beyond 32 bits, speaker flag 5, a wrong wire
  // type for event and text, an unknown field.
  const std::string input =
      bytes({0x0A, 0x0A, 0x0A, 0x03}) + "sid" + bytes({0x18, 0x07, 0x22, 0x01}) + "m" +
      bytes({0x10, 0x01, 0x10, 0x8B, 0x05}) + bytes({0x1A, 0x02, 0x00, 0x01}) +
      bytes({0x22, 0x03, 0x61, 0xFF, 0x62}) +
      bytes({0x28, 0xF4, 0x83, 0x80, 0x80, 0x10}) +  // 2^32 + 500
      bytes({0x30, 0xDC, 0x0B}) + bytes({0x38, 0x05}) + bytes({0x12, 0x01, 0x09}) +
      bytes({0x25, 1, 2, 3, 4}) + bytes({0x48, 0x01});
  // 0x12 (the event sent as bytes) and 0x25 (the text sent as fixed32) are ignored, so the earlier
  // event and text stand. 0x48 is unknown field 9 and is skipped. The end time 0xDC 0x0B reads as
  // 1500.
  Result<Response> r = decode_response(input);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->provider_session_id, "sid");
  EXPECT_EQ(r->status_code, 7);
  EXPECT_EQ(r->message, "m");
  EXPECT_EQ(r->event, 651);
  EXPECT_EQ(r->data, bytes({0x00, 0x01}));
  EXPECT_EQ(r->text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r->start_time, 500);
  EXPECT_EQ(r->end_time, 1500);
  EXPECT_TRUE(r->speaker_changed);
  EXPECT_EQ(event_name(151), "SessionCanceled");
  EXPECT_EQ(event_name(655), "TranslationSubtitleEnd");
  EXPECT_EQ(event_name(101), "Unknown");
}

}  // namespace
}  // namespace kavro::live::volc_ast
