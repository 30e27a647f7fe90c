// base/json_unique_keys_test.cpp
#include "base/json_unique_keys.h"

#include <gtest/gtest.h>

#include "base/json_parse.h"

namespace kavro {
namespace {

TEST(ParseJsonUniqueKeys, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"id":"a","name":"b"})", ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"a":{"x":1},"b":{"x":2}})", ""},
      {R"({"a":{"x":1,"x":2}})", "duplicate field `x`"},
      {R"([{"x":1},{"x":1}])", ""},
      {R"([1,2,{"k":[{"k":1}],"k":2}])", "duplicate field `k`"},
      {R"({"a":1,)", ""},  // a syntax error: the reader's own text
  };
  for (const Case& c : cases) {
    Result<Json> r = parse_json_unique_keys(c.text);
    if (c.text == R"({"a":1,)") {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error(), parse_json(c.text).error());
    } else if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, Json::parse(c.text));
    } else {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(parse_json_unique_keys(std::string(600, '[') + std::string(600, ']')).error(),
            kJsonTooDeep);
}

}  // namespace
}  // namespace kavro
