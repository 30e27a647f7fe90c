// base/json_member_scan_test.cpp
// Reading one top-level member beside a part too deep for the reader, and
// refusing to guess when the top level itself does not read.
#include "base/json_member_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "testing/nested_json.h"

namespace kavro {
namespace {

TEST(TopLevelMember, ReadsTheMemberBesideADeepPart) {
  const std::string deep = testing::nested_json(100'000, false);
  const std::string deep_objects = testing::nested_json(600, true);
  struct Case {
    std::string text;
    std::optional<Json> id;
  } cases[] = {
      {R"({"id":100000,"cmd":"x","args":)" + deep + "}", Json(100000)},
      {R"({"args":)" + deep + R"(,"id":"a\"}b"})", Json("a\"}b")},
      {R"({"args":)" + deep_objects + R"(,"id":7})", Json(7)},
      // Brackets inside strings of the skipped part do not count.
      {R"({"args":["]]]}}}\"",{"k":"[["}],"id":-1.5})", Json(-1.5)},
      {" \n{ \"id\" : null , \"x\" : [ 1 , 2 ] } ", Json(nullptr)},
      {R"({"id":{"nested":[1,2]}})", Json{{"nested", {1, 2}}}},
      {R"({"\u0069d":3})", Json(3)},             // the key as the reader decodes it
      {R"({"id":1,"id":2})", Json(2)},           // the reader keeps the last one too
      {R"({"x":{"id":1}})", std::nullopt},       // not at the top level
      {R"({"id":)" + deep + "}", std::nullopt},  // the id itself too deep
      {R"({"id":5,"args":[[[)", std::nullopt},   // the top level never closes
      {R"({"id":5 "args":1})", std::nullopt},
      {R"({"id":tru})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(top_level_member(c.text, "id"), c.id);
  }
  // The reader refuses the first line; the scan still names its request.
  EXPECT_TRUE(is_json_too_deep(parse_json(cases[0].text).status()));
}

}  // namespace
}  // namespace kavro
