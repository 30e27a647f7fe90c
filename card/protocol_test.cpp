// card/protocol_test.cpp
#include "card/protocol.h"

#include <gtest/gtest.h>

#include "card/bytes_text_test_support.h"

namespace kavro::card {
namespace {

using test::as_text;

// Checks each outgoing builder against its exact bytes. The version-21 auth cases show zero
// padding up to 16 key bytes and the cut of a longer code, while version 20 sends the full code as
// text.
TEST(OutgoingFrames, BytesAsWritten) {
  struct Case {
    Bytes frame;
    std::string expected;
  } cases[] = {
      {control_frame("version"), "*APP#version#"},
      {auth_frame(20, "CODE"), "*APP#sdkkey#CODE#"},
      {auth_frame(20, "0123456789abcdefXYZ"), "*APP#sdkkey#0123456789abcdefXYZ#"},
      {auth_frame(21, "AB"), std::string("*APP#appkey#AB") + std::string(14, '\0')},
      {auth_frame(21, "0123456789abcdefXYZ"), "*APP#appkey#0123456789abcdef"},
      {record_frame(1, 2, 1), "*APP#record#1#2#1#"},
      {list_page_frame(2), "*APP#listreq#2#1#"},
      {delete_file_frame(7, "0001"), "*APP#delfile#7#0001#"},
      {ble_file_request_frame(true, 42, true), "*APP#filect#1#42#0#1#0#"},
      {ble_file_request_frame(false, 42, false), "*APP#opusfile#1#42#0#0#0#"},
      {ble_file_cancel_frame(true, 42), "*APP#filect#0#42#0#0#0#"},
  };
  for (const Case &c : cases) EXPECT_EQ(as_text(c.frame), c.expected);
  // 12 bytes of "*APP#appkey#" plus the 16-byte key, with no trailing '#'.
  EXPECT_EQ(auth_frame(21, "0123456789abcdefXYZ").size(), 12u + 16u);
}

// Empty pieces vanish ("##" in the battery case), and a frame without a closing '#' keeps its last
// field. "*DEV#", "*DEV" and an "*APP" frame give nothing.
TEST(ControlResponseParsing, Pieces) {
  using Fields = std::vector<std::string>;
  struct Case {
    std::string frame;
    std::optional<Fields> fields;
  } cases[] = {
      {"*DEV#battery#80##75#", Fields{"*DEV", "battery", "80", "75"}},
      {"*DEV#", std::nullopt},
      {"*DEV", std::nullopt},
      {"*APP#version#", std::nullopt},
      {"*DEV#version#1.2#3", Fields{"*DEV", "version", "1.2", "3"}},
  };
  for (const Case &c : cases) {
    auto r = parse_control_response(to_bytes(c.frame));
    ASSERT_EQ(r.has_value(), c.fields.has_value()) << c.frame;
    if (r) {
      EXPECT_EQ(r->fields, *c.fields);
      EXPECT_EQ(r->key, (*c.fields)[1]);
    }
  }
  auto battery = parse_control_response(to_bytes("*DEV#battery#80##75#"));
  // Index 4 lies past the end because the empty piece was dropped, leaving four fields (0 to 3).
  EXPECT_EQ(battery->number(4), std::nullopt);  // main reads 0 for the caller
}

TEST(ControlResponseParsing, OnlyFirst2048BytesAndLossyUtf8) {
  // 10 bytes of "*DEV#list#" plus 2037 'a's make 2047 bytes. The 2048-byte cap keeps the following
  // '#' and cuts "tail#", leaving three fields.
  std::string text = "*DEV#list#" + std::string(2048 - 10 - 1, 'a') + "#tail#";
  auto r = parse_control_response(to_bytes(text));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->fields.size(), 3u);
  EXPECT_EQ(r->fields[2].size(), 2037u);

  Bytes bad = to_bytes("*DEV#version#");
  // 0xff is not valid UTF-8, so the field comes back as U+FFFD, the three bytes EF BF BD.
  bad.push_back(0xff);
  r = parse_control_response(bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields[2], "\xEF\xBF\xBD");
}

// Runs parse_i64 through ControlResponse::number. Lone signs, doubled signs, a space or a trailing
// letter fail. The int64 bounds are exact, and one past INT64_MAX fails.
TEST(ControlResponseNumber, Table) {
  struct Case {
    std::string field;
    std::optional<int64_t> value;
  } cases[] = {
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", 0},
      {"+12", 12},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case &c : cases) {
    ControlResponse r{"x", {"*DEV", "x", c.field}};
    EXPECT_EQ(r.number(2), c.value) << c.field;
  }
  // An index beyond the fields gives nothing rather than failing.
  EXPECT_EQ((ControlResponse{"x", {"*DEV", "x"}}).number(2), std::nullopt);
}

// Makes the key fields[1], as parse_control_response does.
ControlResponse response(std::vector<std::string> fields) {
  return ControlResponse{fields[1], fields};
}

TEST(RecordResponse, StatusModeAndStream) {
  // Status 3 reads as recording. Stream code 1 with no channels field gives 16000 Hz stereo with
  // frame 80.
  auto r = parse_record_response(response({"*DEV", "record", "3", "2", "1"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "recording");
  EXPECT_EQ(r->mode, RecordMode::kMedia);
  EXPECT_EQ(r->stream, (StreamInfo{16000, 2, 80}));
  EXPECT_EQ(r->duration_ms, std::nullopt);

  // Mode 7 is out of range, so mode stays empty. The channels field 1 keeps stereo, the duration
  // -5 is dropped, and fields 7 and 8 give the serial and name.
  r = parse_record_response(
      response({"*DEV", "record", "1", "7", "0", "1", "-5", "12", "0000000012"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, std::nullopt);
  EXPECT_EQ(r->stream, (StreamInfo{8000, 2, 80}));
  EXPECT_EQ(r->duration_ms, std::nullopt);
  EXPECT_EQ(r->file_sn, 12);
  EXPECT_EQ(r->file_name, "0000000012");

  // With only a status, mode defaults to meeting and there is no stream.
  r = parse_record_response(response({"*DEV", "record", "0"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "idle");
  EXPECT_EQ(r->mode, RecordMode::kMeeting);
  EXPECT_EQ(r->stream, std::nullopt);

  // Status 4, status -1 and a missing status each refuse the whole answer.
  for (auto bad : {std::vector<std::string>{"*DEV", "record", "4"},
                   std::vector<std::string>{"*DEV", "record", "-1"},
                   std::vector<std::string>{"*DEV", "record"}}) {
    EXPECT_FALSE(parse_record_response(response(bad)));
  }
}

TEST(RecordResponse, StreamCodes) {
  // Packs a code the way parse_stream_code unpacks it: rate in kHz at bit 26, channel code at bit
  // 23, frame at bit 16.
  auto code = [](uint32_t rate, uint32_t ch, uint32_t frame) {
    return std::to_string((rate << 26) | (ch << 23) | (frame << 16));
  };
  struct Case {
    std::optional<std::string> code;
    std::optional<int64_t> channels;
    std::optional<StreamInfo> info;
  } cases[] = {
      {"2", 0, StreamInfo{24000, 1, 80}},
      {"1", 1, StreamInfo{16000, 2, 80}},
      {"+1", std::nullopt, StreamInfo{16000, 2, 80}},
      {code(16, 0, 16), std::nullopt, StreamInfo{16000, 1, 80}},
      {code(24, 2, 60), std::nullopt, StreamInfo{24000, 2, 60}},
      {code(0, 7, 127), std::nullopt, StreamInfo{16000, 2, 127}},
      {"+", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_stream_code(c.code, c.channels), c.info) << c.code.value_or("<none>");
  }
}

TEST(DeleteResponse, Texts) {
  EXPECT_TRUE(parse_delete_response(response({"*DEV", "delfile", "0"})).ok());
  EXPECT_EQ(parse_delete_response(response({"*DEV", "delfile", "3"})).message(),
            "device rejected delete (status 3)");
  EXPECT_EQ(parse_delete_response(response({"*DEV", "delfile"})).message(),
            "delete response missing status");
}

// Builds a payload from the prefix, "NvEasy", one byte the parser skips, four big-endian feature
// bytes, the version byte, then the tail. The marker therefore sits at prefix.size().
Bytes advert(std::string prefix, uint32_t bits, uint8_t version, std::string tail) {
  Bytes b = to_bytes(prefix + "NvEasy");
  b.push_back(0x99);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(bits >> shift));
  b.push_back(version);
  Bytes t = to_bytes(tail);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// "marker at 0" shows the device code taken from the first three bytes whatever they are.
// "truncated" has the marker at 3 but only 11 bytes, below the 15 needed.
TEST(Advertisement, Table) {
  struct Case {
    std::string label;
    Bytes payload;
    std::optional<AdvertisementFacts> facts;
  } cases[] = {
      {"v20 marker at 3", advert("ABC", 0xA0000000, 20, ""),
       AdvertisementFacts{"ABC", std::nullopt, 0xA0000000, 20}},
      {"v21 without NV", advert("ABC", 0, 21, ""), std::nullopt},
      {"v21 with sku", advert("ABC", 0x80000000, 21, "S1NV"),
       AdvertisementFacts{"ABC", "S1", 0x80000000, 21}},
      {"v21 wrong tag", advert("ABC", 0, 21, "S1XV"), std::nullopt},
      {"marker at 0", advert("", 5, 9, ""), AdvertisementFacts{"NvE", std::nullopt, 5, 9}},
      {"code not printable",
       advert("A\x01"
              "C",
              0, 20, ""),
       std::nullopt},
      {"short", to_bytes("NvEas"), std::nullopt},
      {"no marker", to_bytes("ABCxxxxxxxxxxxxxx"), std::nullopt},
      {"truncated", to_bytes("ABCNvEasy\x01\x02"), std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_advertisement(c.payload), c.facts) << c.label;
}

// 0xA0000000 sets bits 31 and 29, hence storage and meeting recording. An entry added under the
// lower id 0x0001 becomes the first map entry and fails to parse, so the card entry behind it is
// never tried.
TEST(Advertisement, PropertiesToDeviceUsesFirstEntryOnly) {
  AdvertisedProperties props;
  props.rssi = -60;
  props.manufacturer_data[0x0a00] = advert("ABC", 0xA0000000, 20, "");
  auto d = properties_to_device("AA:BB", props);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "AA:BB");
  EXPECT_EQ(d->name, "ABC");
  EXPECT_EQ(d->rssi, -60);
  EXPECT_TRUE(d->has_storage);
  EXPECT_TRUE(d->has_meeting_recording);
  props.local_name = "Card";
  EXPECT_EQ(properties_to_device("AA:BB", props)->name, "Card");
  props.manufacturer_data[0x0001] = to_bytes("not a card");
  EXPECT_FALSE(properties_to_device("AA:BB", props));
  EXPECT_FALSE(properties_to_device("AA:BB", AdvertisedProperties{}));
}

// Header total 6, frame 3, payload "ab". Then "c" makes 3 bytes and "def" makes exactly 6, so
// "abcdef" is returned and the chunk closes.
TEST(StreamReassemblerTest, HeaderAndContinuations) {
  StreamReassembler r;
  EXPECT_FALSE(r.feed(to_bytes("orphan")));  // no open chunk
  EXPECT_FALSE(r.feed(to_bytes("*DEV#stream#6#3#ab")));
  EXPECT_FALSE(r.feed(to_bytes("c")));
  auto done = r.feed(to_bytes("def"));
  ASSERT_TRUE(done);
  EXPECT_EQ(as_text(*done), "abcdef");
  EXPECT_FALSE(r.open());

  // A whole chunk in the header.
  done = r.feed(to_bytes("*DEV#stream#+4#2#wxyz"));
  ASSERT_TRUE(done);
  EXPECT_EQ(as_text(*done), "wxyz");

  // Overflow loses the chunk.
  EXPECT_FALSE(r.feed(to_bytes("*DEV#stream#4#2#")));
  // The header opens total 4 with no payload. The 5 bytes pass 4, so the chunk is lost and nothing
  // stays open.
  EXPECT_FALSE(r.feed(to_bytes("abcde")));
  EXPECT_FALSE(r.open());
}

// Each bad header arrives while a valid chunk is open and closes it. The cases are total 0, one
// past kMaxChunk, 5 not a multiple of 2, frame 0, no fourth '#', and a non-numeric total.
TEST(StreamReassemblerTest, InvalidHeadersCloseTheChunk) {
  for (std::string header : {"*DEV#stream#0#1#", "*DEV#stream#8388609#1#", "*DEV#stream#5#2#",
                             "*DEV#stream#4#0#", "*DEV#stream#4#2", "*DEV#stream#x#2#"}) {
    StreamReassembler r;
    EXPECT_FALSE(r.feed(to_bytes("*DEV#stream#4#2#")));
    EXPECT_TRUE(r.open());
    EXPECT_FALSE(r.feed(to_bytes(header))) << header;
    EXPECT_FALSE(r.open()) << header;
    // "ab" and "cd" would have completed the first chunk of 4 had it stayed open.
    EXPECT_FALSE(r.feed(to_bytes("ab")));
    EXPECT_FALSE(r.feed(to_bytes("cd"))) << header;
  }
  StreamReassembler big;
  // A total of exactly kMaxChunk (8388608) is accepted.
  EXPECT_FALSE(big.feed(to_bytes("*DEV#stream#8388608#2#")));
  EXPECT_TRUE(big.open());
}

}  // namespace
}  // namespace kavro::card
