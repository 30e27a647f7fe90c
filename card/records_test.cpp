// card/records_test.cpp
#include "card/records.h"

#include <gtest/gtest.h>

#include "base/json_unique_keys.h"

namespace kavro::card {
namespace {

// Compares exact dump strings, so renaming a key or reordering writes in to_json breaks this test.
// Zero and false defaults are written as values, and empty optionals as null.
TEST(CardRecords, KeysInDeclarationOrder) {
  TransferProgress p;
  p.sn = 3;
  p.name = "0000000003";
  p.error = "canceled";
  EXPECT_EQ(to_json(p).dump(),
            R"({"sn":3,"name":"0000000003","receivedBytes":0,"totalBytes":0,"autoDelete":false,)"
            R"("finished":false,"error":"canceled","wavPath":null,"opusPath":null})");
  EXPECT_EQ(to_json(CardDeviceInfo{}).dump(),
            R"({"id":"","name":"","mac":null,"protocolVersion":null,"sku":null,)"
            R"("softwareVersion":null,"hardwareVersion":null})");
  EXPECT_EQ(to_json(Battery{1, 2, 3}).dump(), R"({"left":1,"right":2,"main":3})");
  CardRecordingState s{"recording", "media", 5, 7, std::nullopt, 16000, 2};
  EXPECT_EQ(to_json(s).dump(),
            R"({"status":"recording","mode":"media","durationMs":5,"fileSn":7,"fileName":null,)"
            R"("sampleRateHz":16000,"channels":2})");
  // Event payloads sort their keys.
  EXPECT_EQ(Json(to_json(Battery{1, 2, 3})).dump(), R"({"left":1,"main":3,"right":2})");
}

TEST(CardRecords, DiscoveredDeviceRoundTripAndForms) {
  DiscoveredDevice d{"AA:BB", "Card", -50, "ABC", 21, "S1", true, false};
  // The round trip goes through the key-sorted Json, which shows that object decoding does not
  // depend on the order of keys.
  Result<DiscoveredDevice> back = decode_discovered_device(Json(to_json(d)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, d);

  // Array form in field order: null for rssi and sku leaves both optionals empty, while the other
  // positions fill the matching fields.
  Json array = Json::array({"AA:BB", "Card", nullptr, "ABC", 20, nullptr, false, true});
  back = decode_discovered_device(std::move(array));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->protocol_version, 20);
  EXPECT_FALSE(back->rssi);
  EXPECT_TRUE(back->has_meeting_recording);

  // Each case pairs an input with the exact error text expected, covering wrong type, a missing
  // field, an out-of-range u8, a short array and an overlong array.
  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {Json("x"), "invalid type: string \"x\", expected struct DiscoveredDevice"},
      {Json{{"id", "a"}, {"name", "b"}}, "missing field `deviceCode`"},
      {Json{{"id", "a"}, {"name", "b"}, {"deviceCode", "c"}, {"protocolVersion", 256}},
       "invalid value: integer `256`, expected u8"},
      {Json::array({"a", "b"}), "missing field `deviceCode`"},
      {Json::array({"a", "b", 1, "c", 1, nullptr, true, true, 9}),
       "invalid length 9, expected struct DiscoveredDevice with 8 elements"},
  };
  // The value is moved because the decoder takes an rvalue; `cases` is a non-const array for this
  // reason.
  for (Case &c : cases) {
    EXPECT_EQ(decode_discovered_device(std::move(c.value)).error(), c.error);
  }
}

TEST(CardRecords, DuplicateKeyIsRefusedByTheReader) {
  // The duplicate "name" is rejected while the text is parsed, so the decoder never sees it.
  Result<Json> text = parse_json_unique_keys(
      R"({"id":"a","name":"b","deviceCode":"c","protocolVersion":1,"hasStorage":true,)"
      R"("hasMeetingRecording":false,"name":"again"})");
  EXPECT_EQ(text.error(), "duplicate field `name`");
}

TEST(CardRecords, CardFileRoundTrip) {
  // An empty end_timestamp is written as null and decodes back to empty, so the whole record
  // compares equal.
  CardFile f{9, "0000000009", 8000, 1, 1.5, std::nullopt, "ab", 80};
  Result<CardFile> back = decode_card_file(Json(to_json(f)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, f);
}

}  // namespace
}  // namespace kavro::card
