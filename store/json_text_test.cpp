// store/json_text_test.cpp
#include "store/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "base/json_parse.h"

namespace kavro::store {
namespace {

// Parses text the test expects to be valid. A failure is only a non-fatal expectation carrying the
// parser's message, and an empty Json comes back so the test still reaches its later checks.
Json parse(std::string_view text) {
  Result<Json> r = parse_json_text(text);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Json();
}

// The golden text fixes the layout: object keys sorted (here "Z", "a", "b", "z", "é", "中"), a
// two-space indent per level, ": " after each key, and an empty array or object written as "[]" or
// "{}" on one line.
TEST(JsonText, WrittenFormIsGolden) {
  Json doc = parse(R"({"z":[],"b":{},"a":[1,{"y":true,"x":null}],"中":"v","é":1,"Z":"capital"})");
  EXPECT_EQ(pretty_json(doc),
            "{\n"
            "  \"Z\": \"capital\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"z\": [],\n"
            "  \"é\": 1,\n"
            "  \"中\": \"v\"\n"
            "}");
  EXPECT_EQ(pretty_json(Json::array()), "[]");
  // An empty element list and an empty Json array give the same "[]", while a non-empty list uses
  // the same layout as a nested array.
  EXPECT_EQ(pretty_json_array({}), "[]");
  EXPECT_EQ(pretty_json_array({Json(1), Json::object()}), "[\n  1,\n  {}\n]");
}

// Callers may write elements one at a time and join the texts later, so the join must give exactly
// the text of the whole array.
TEST(JsonText, ArrayIsTheJoinOfItsElements) {
  const std::vector<Json> elements = {parse(R"({"b":[1,[2,{}],{"c":"\n"}],"a":-0.0})"),
                                      parse("[]"),
                                      parse("{}"),
                                      parse("null"),
                                      parse(R"("text")"),
                                      parse("[[1.5e300]]")};
  // n runs up to elements.size() inclusive, so the empty join (expected "[]") and the full list of
  // six are both covered.
  for (size_t n = 0; n <= elements.size(); ++n) {
    const std::vector<Json> some(elements.begin(), elements.begin() + static_cast<long>(n));
    std::vector<std::string> texts;
    for (const Json& e : some) texts.push_back(pretty_json_element(e));
    EXPECT_EQ(join_json_elements(texts), pretty_json_array(some)) << n;
  }
}

TEST(JsonText, SameWrittenFormIsStrictAboutKinds) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"a":[1,"x",null],"b":{"c":true}})", R"({"b":{"c":true},"a":[1,"x",null]})", true},
      {"1", "1.0", false},
      {"0.0", "-0.0", false},
      {"[1.5]", "[1.5]", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"[]", "{}", false},
      {R"("a")", R"("b")", false},
  };
  for (const Case& c : cases) {
    const Json a = parse(c.a), b = parse(c.b);
    EXPECT_EQ(same_written_form(a, b), c.same) << c.a << " / " << c.b;
    // Only one direction is checked: documents judged the same must also write identical text.
    if (c.same) {
      EXPECT_EQ(pretty_json(a), pretty_json(b));
    }
  }
}

TEST(JsonText, OnlyMandatoryEscapes) {
  // Every control character, the quote and the reverse solidus are escaped;
  // the solidus, DEL and non-ASCII text are written as they are.
  std::string raw;
  // Appends all 32 control characters, 0x00 through 0x1F.
  for (int c = 0; c < 0x20; ++c) raw += static_cast<char>(c);
  raw +=
      "\"\\/\x7F"
      "é中😀";
  std::string expected =
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
      "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
      "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7F"
      "é中😀\"";
  EXPECT_EQ(pretty_json(Json(raw)), expected);
  // Text that is not UTF-8 (only possible from code, never from a file) is
  // written with the replacement character.
  EXPECT_EQ(pretty_json(Json("a\xFF"
                             "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// Numbers keep the kind they were read with: "3" stays an integer and "3.0" a float. "-0" is
// written "0", while "-0.0" keeps its sign. Integers reach the unsigned 64-bit maximum and the
// signed 64-bit minimum, and one past the unsigned maximum becomes a double. Floats use fixed
// notation with ".0" from 0.0001 up to below 1e15, and otherwise an exponent with a sign and at
// least two digits ("1e-05", "1e+15").
TEST(JsonText, NumbersAsRead) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"3.0", "3.0"},
      {"3", "3"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1.5", "1.5"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456789012345.0", "123456789012345.0"},
      {"1e15", "1e+15"},
      {"1e300", "1e+300"},
      {"2.5e-300", "2.5e-300"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      // Shortest digits even where a Grisu2 printer gives one more.
      {"-8481620698703041e3", "-8.48162069870304e+18"},
      {"4.1752050594835e78", "4.1752050594835e+78"},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_json(parse(c.in)), c.out) << c.in;
}

// Significant digits of a decimal text ("1.20e+05" -> 2).
size_t significant_digits(const std::string& text) {
  // For "1.20e+05" only "1.20" is scanned, which gives the digits "120". No leading zeros are
  // dropped, the trailing zero goes, and "12" counts 2.
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // std::min covers an all-zero text such as "0.0": find_first_not_of gives npos, so every digit
  // is erased and the max below returns 1.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return std::max<size_t>(digits.size(), 1);
}

// Random 64-bit patterns reach every exponent, subnormals included. Non-finite values are skipped
// because JSON cannot hold them. Each text must show it is a float ('.' or 'e'), read back to the
// identical double, and have no more significant digits than the shortest round-trip form.
TEST(JsonText, DoublesRoundTripWithShortestDigits) {
  // A fixed seed makes any failing value repeat on every run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_double(d);
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, d) << text;
    char buf[40];
    // to_chars with a format but no precision gives the shortest digits that read back exactly; 40
    // bytes holds any double in scientific form.
    auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    ASSERT_EQ(significant_digits(text), significant_digits(std::string(buf, end))) << text;
  }
}

// Every parse error gives the line and column of its place and the kCorruption code. A leading
// byte-order mark is refused, not skipped.
TEST(JsonText, ParseErrorsNameTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF[]", "unexpected byte-order mark at line 1 column 1"},
      {"trailing text", "[] x",
       "syntax error while parsing value - invalid literal; last read: '[] x'; expected end of "
       "input at line 1 column 4"},
      {"second value", "[1]]",
       "syntax error while parsing value - unexpected ']'; expected end of input at line 1 column "
       "4"},
      {"unterminated", "[\n  1,\n  2",
       "syntax error while parsing array - unexpected end of input; expected ']' at line 3 column "
       "4"},
      {"dangling comma", "[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line "
       "1 column 4"},
      {"number too large", "[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
  };
  for (const auto& c : cases) {
    Result<Json> r = parse_json_text(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_EQ(r.status().code(), StatusCode::kCorruption) << c.name;
  }
}

TEST(JsonText, DeepNestingIsRefusedWithoutRecursion) {
  // Up to the limit the document is read; past it, however deep, the one
  // failure comes back (and nothing recursed on the way).
  for (size_t depth : {size_t{512}, size_t{513}, size_t{200000}}) {
    std::string text(depth, '[');
    text.append(depth, ']');
    Result<Json> r = parse_json_text(text);
    if (depth <= kMaxJsonDepth) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->is_array());
    } else {
      // The expected text spells out 512 while the branch above uses kMaxJsonDepth, so the two
      // must change together.
      EXPECT_EQ(r.status(), Corruption("JSON nested deeper than 512 levels")) << depth;
    }
  }
}

TEST(JsonText, DuplicateKeysKeepTheLastValue) {
  // The later value replaces the earlier one, leaving a single key.
  EXPECT_EQ(parse(R"({"a":1,"a":2})"), Json({{"a", 2}}));
}

}  // namespace
}  // namespace kavro::store
