// base/json_decode_test.cpp
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kavro {
namespace {

// Each decoder, answering the decoded value as JSON or the failure text.
using Decoder = std::function<Result<Json>(Json)>;

template <typename T>
Result<Json> to_json(Result<T> r) {
  if (!r.ok()) return r.status();
  return Json(*r);
}

const std::map<std::string, Decoder>& decoders() {
  static const std::map<std::string, Decoder> kDecoders = {
      {"string", [](Json v) { return to_json(decode_string(v)); }},
      {"bool", [](Json v) { return to_json(decode_bool(v)); }},
      {"i64", [](Json v) { return to_json(decode_i64(v)); }},
      {"port", [](Json v) { return to_json(decode_port(v)); }},
      {"u64", [](Json v) { return to_json(decode_u64(v)); }},
      {"u8", [](Json v) { return to_json(decode_u8(v)); }},
      {"f64", [](Json v) { return to_json(decode_f64(v)); }},
      {"bytes", [](Json v) { return to_json(decode_bytes(v)); }},
      {"value", [](Json v) -> Result<Json> { return decode_value(std::move(v)); }},
      {"object", [](Json v) { return decode_object(std::move(v), "StartRequest"); }},
      {"strings",
       [](Json v) {
         return to_json(
             decode_array<std::string>(std::move(v), [](Json&& e) { return decode_string(e); }));
       }},
      {"optional u8",
       [](Json v) -> Result<Json> {
         Result<std::optional<uint8_t>> r =
             decode_optional<uint8_t>(&v, [](Json&& e) { return decode_u8(e); });
         if (!r.ok()) return r.status();
         return *r ? Json(**r) : Json("absent");
       }},
  };
  return kDecoders;
}

struct Case {
  const char* decoder;
  const char* input;     // JSON text
  const char* expected;  // decoded value as JSON text, or the exact failure text
  bool fails;
};

class JsonDecodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonDecodeTest, DecodesOrDescribesTheMismatch) {
  const Case& c = GetParam();
  Result<Json> got = decoders().at(c.decoder)(Json::parse(c.input));
  if (c.fails) {
    ASSERT_FALSE(got.ok()) << c.decoder << " " << c.input << " -> " << got->dump();
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_EQ(got.status().code(), StatusCode::kInvalidArgument);
  } else {
    ASSERT_TRUE(got.ok()) << c.decoder << " " << c.input << ": " << got.error();
    EXPECT_EQ(*got, Json::parse(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonDecodeTest,
    ::testing::Values(
        Case{"string", R"("héllo")", R"("héllo")", false},
        Case{"string", "null", "invalid type: null, expected a string", true},
        Case{"string", "5", "invalid type: integer `5`, expected a string", true},
        Case{"string", "[1]", "invalid type: sequence, expected a string", true},
        Case{"string", "{}", "invalid type: map, expected a string", true},
        Case{"bool", "true", "true", false},
        Case{"bool", R"("true")", R"(invalid type: string "true", expected a boolean)", true},
        Case{"bool", "1", "invalid type: integer `1`, expected a boolean", true},
        Case{"bool", R"("a\"b\\c\nd")", R"(invalid type: string "a\"b\\c\nd", expected a boolean)",
             true},
        Case{"i64", "-9223372036854775808", "-9223372036854775808", false},
        Case{"i64", "9223372036854775807", "9223372036854775807", false},
        Case{"i64", "9223372036854775808",
             "invalid value: integer `9223372036854775808`, expected i64", true},
        Case{"i64", "3.5", "invalid type: floating point `3.5`, expected i64", true},
        Case{"i64", "3.0", "invalid type: floating point `3.0`, expected i64", true},
        Case{"i64", "1e2", "invalid type: floating point `100.0`, expected i64", true},
        Case{"i64", "true", "invalid type: boolean `true`, expected i64", true},
        Case{"port", "0", "0", false}, Case{"port", "65535", "65535", false},
        Case{"port", "70000", "invalid value: integer `70000`, expected u16", true},
        Case{"port", "-1", "invalid value: integer `-1`, expected u16", true},
        Case{"u64", "18446744073709551615", "18446744073709551615", false},
        Case{"u64", "-1", "invalid value: integer `-1`, expected u64", true},
        Case{"u64", "0.5", "invalid type: floating point `0.5`, expected u64", true},
        Case{"u8", "255", "255", false},
        Case{"u8", "256", "invalid value: integer `256`, expected u8", true},
        Case{"f64", "3", "3.0", false}, Case{"f64", "-2.25", "-2.25", false},
        Case{"f64", R"("3")", R"(invalid type: string "3", expected f64)", true},
        Case{"f64", "null", "invalid type: null, expected f64", true},
        Case{"bytes", "[0, 255, 16]", "[0, 255, 16]", false}, Case{"bytes", "[]", "[]", false},
        Case{"bytes", "[0, 256]", "invalid value: integer `256`, expected u8", true},
        Case{"bytes", "[-1]", "invalid value: integer `-1`, expected u8", true},
        Case{"bytes", R"("AAE=")", R"(invalid type: string "AAE=", expected a sequence)", true},
        Case{"value", "null", "null", false},
        Case{"value", R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})", false},
        Case{"object", R"({"sessionId":"s"})", R"({"sessionId":"s"})", false},
        Case{"object", "[1]", "invalid type: sequence, expected struct StartRequest", true},
        Case{"object", "null", "invalid type: null, expected struct StartRequest", true},
        Case{"strings", R"(["a","b"])", R"(["a","b"])", false},
        Case{"strings", R"(["a",2])", "invalid type: integer `2`, expected a string", true},
        Case{"strings", "{}", "invalid type: map, expected a sequence", true},
        Case{"optional u8", "null", R"("absent")", false}, Case{"optional u8", "7", "7", false},
        Case{"optional u8", R"("7")", R"(invalid type: string "7", expected u8)", true}));

TEST(JsonDecode, ControlCharactersInTextsAreEscaped) {
  EXPECT_EQ(describe_json_value(Json(std::string("a\tb\x01\x7f", 5))),
            R"(string "a\tb\u{1}\u{7f}")");
}

TEST(JsonDecode, MissingMemberOfOptionalIsAbsent) {
  Result<std::optional<std::string>> r =
      decode_optional<std::string>(nullptr, [](Json&& e) { return decode_string(e); });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(JsonDecode, RecordTexts) {
  EXPECT_EQ(json_missing_field("enabled").message(), "missing field `enabled`");
  EXPECT_EQ(json_invalid_length(1, "struct VaultConfig with 2 elements").message(),
            "invalid length 1, expected struct VaultConfig with 2 elements");
}

}  // namespace
}  // namespace kavro
