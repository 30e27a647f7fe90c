// base/json_parse_test.cpp
// The capped reader: values up to the limit arrive whole, deeper ones are
// refused with the one text however deep they go, and nothing recurses.
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/nested_json.h"

namespace kavro {
namespace {

std::string nested(size_t levels, bool objects) { return testing::nested_json(levels, objects); }

size_t depth_of(const Json& value) {
  size_t depth = 0;
  const Json* at = &value;
  while (at->is_structured()) {
    ++depth;
    if (at->empty()) break;
    at = at->is_array() ? &(*at)[0] : &at->begin().value();
  }
  return depth;
}

TEST(ParseJson, DepthTable) {
  ASSERT_EQ(kMaxJsonDepth, 512u);
  ASSERT_EQ(std::string(kJsonTooDeep),
            "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  struct Case {
    size_t levels;
    bool ok;
  } cases[] = {{1, true}, {511, true}, {512, true}, {513, false}, {1000000, false}};
  for (bool objects : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((objects ? "objects, " : "arrays, ") + std::to_string(c.levels));
      Result<Json> parsed = parse_json(nested(c.levels, objects));
      ASSERT_EQ(parsed.ok(), c.ok) << parsed.error();
      if (c.ok) {
        EXPECT_EQ(depth_of(*parsed), c.levels);
        // A value within the limit copies and dumps without trouble.
        Json copy = *parsed;
        EXPECT_EQ(copy.dump(), nested(c.levels, objects));
      } else {
        EXPECT_EQ(parsed.status(), InvalidArgument(kJsonTooDeep));
        EXPECT_TRUE(is_json_too_deep(parsed.status()));
      }
    }
  }
}

TEST(ParseJson, ValuesAndSyntaxErrors) {
  EXPECT_EQ(parse_json(R"( {"b":[1,2.5,"x",null,true],"a":{}} )").value(),
            Json({{"a", Json::object()}, {"b", {1, 2.5, "x", nullptr, true}}}));
  EXPECT_EQ(parse_json("7").value(), Json(7));
  for (const char* bad : {"", "{", "[1,]", "{} x", "nul", "\"open"}) {
    Result<Json> parsed = parse_json(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.status().code(), StatusCode::kInvalidArgument);
    EXPECT_FALSE(is_json_too_deep(parsed.status())) << parsed.error();
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
  // A syntax error past the limit still reads as too deep: the depth is met first.
  EXPECT_TRUE(is_json_too_deep(parse_json(std::string(600, '[') + "x").status()));
  EXPECT_FALSE(is_json_too_deep(Status::Ok()));
}

}  // namespace
}  // namespace kavro
