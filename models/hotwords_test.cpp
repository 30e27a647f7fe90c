// models/hotwords_test.cpp
#include "models/hotwords.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kavro::models {
namespace {
using kavro::testing::TempDir;

// A null `replacement` or `enabled` leaves that key out of the element, so term("k", "K") has no
// `enabled` member and counts as on.
Json term(const char* t, Json replacement, Json enabled = Json()) {
  Json j = {{"term", t}};
  if (!replacement.is_null()) j["replacement"] = replacement;
  if (!enabled.is_null()) j["enabled"] = enabled;
  return j;
}

TEST(ApplyHotwords, AppliesCorrectionsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Json> terms;
    std::string out;
  };
  // The "enabled null or true or text" case chains k → K → Q → Z. Its last term has `enabled` set
  // to "no" and still applies, which shows that only a boolean false switches a term off.
  const Case cases[] = {
      {"empty list", "a b", {}, "a b"},
      {"plain hotword", "kavro app", {term("kavro", Json())}, "kavro app"},
      {"empty replacement", "kavro app", {term("kavro", "")}, "kavro app"},
      {"switched off", "kavro app", {term("kavro", "Kavro", false)}, "kavro app"},
      {"enabled null or true or text",
       "k k k",
       {term("k", "K", Json()), term("K", "Q", true), term("Q", "Z", "no")},
       "Z Z Z"},
      {"replacement holding the term",
       "AI and AI",
       {term("AI", "AI assistant")},
       "AI assistant and AI assistant"},
      {"no overlaps", "aaaa", {term("aa", "b")}, "bb"},
      {"second term sees the first one's output", "x", {term("x", "y z"), term("z", "w")}, "y w"},
      {"term whitespace normalised",
       "new york city",
       {term(" new \n\t york ", "New  York")},
       "New York city"},
      {"text keeps its double blanks", "new  york", {term("new york", "NY")}, "new  york"},
      {"case-sensitive", "Kavro", {term("kavro", "X")}, "Kavro"},
      {"malformed elements", "a", {Json(5), Json{{"term", 3}, {"replacement", "b"}}}, "a"},
  };
  // Streams the case name so that a failure says which case broke.
  for (const Case& c : cases) EXPECT_EQ(apply_hotwords(c.text, c.terms), c.out) << c.name;
}

// Each test gets its own AppPaths rooted in a TempDir, so store records written by one test never
// reach another.
class HotwordStoreTest : public ::testing::Test {
 protected:
  // A store error is reported as a test failure, but an empty list is still returned so the later
  // expectations keep running.
  std::vector<Json> terms_of(std::optional<std::string> id) {
    Result<std::vector<Json>> r = active_hotword_terms(app_, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<Json>{};
  }
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
};

TEST_F(HotwordStoreTest, OnlyAnEnabledPackageWithATermArrayGivesTerms) {
  // Shared by all four packages: one switched-off term and one non-object element. This checks
  // that active_hotword_terms passes both through.
  const Json terms = Json::array({term("a", "b", false), Json(7)});
  ASSERT_TRUE(save_hotword_package(app_, {{"id", "on"}, {"enabled", true}, {"terms", terms}}).ok());
  ASSERT_TRUE(
      save_hotword_package(app_, {{"id", "text"}, {"enabled", "true"}, {"terms", terms}}).ok());
  ASSERT_TRUE(
      save_hotword_package(app_, {{"id", "off"}, {"enabled", false}, {"terms", terms}}).ok());
  ASSERT_TRUE(
      save_hotword_package(app_, {{"id", "obj"}, {"enabled", true}, {"terms", Json::object()}})
          .ok());
  // The enabled package gives its whole array back, including the off term and the bare 7.
  EXPECT_EQ(Json(terms_of("on")), terms);  // switched-off and malformed elements included
  // The string "true" is not the boolean true, so this package gives no terms.
  EXPECT_TRUE(terms_of("text").empty());
  EXPECT_TRUE(terms_of("off").empty());
  // An object where the array should be gives no terms, even though the package is enabled.
  EXPECT_TRUE(terms_of("obj").empty());
  // Neither an unknown id nor an absent id is an error; both give an empty list.
  EXPECT_TRUE(terms_of("missing").empty());
  EXPECT_TRUE(terms_of(std::nullopt).empty());
}

TEST_F(HotwordStoreTest, SaveReplacesByIdListsNewestFirstAndDeleteIsIdempotent) {
  ASSERT_TRUE(
      save_hotword_package(app_, {{"id", "a"}, {"createdAt", "2026-01-01T00:00:00.000Z"}, {"v", 1}})
          .ok());
  ASSERT_TRUE(
      save_hotword_package(app_, {{"id", "b"}, {"createdAt", "2026-02-01T00:00:00.000Z"}}).ok());
  // Saving id "a" again replaces its record instead of adding a third one.
  ASSERT_TRUE(
      save_hotword_package(app_, {{"id", "a"}, {"createdAt", "2026-01-01T00:00:00.000Z"}, {"v", 2}})
          .ok());
  Result<std::vector<Json>> list = list_hotword_packages(app_);
  ASSERT_TRUE(list.ok());
  // Two records, because the second save of "a" replaced the first.
  ASSERT_EQ(list->size(), 2u);
  // "b" comes first even though "a" was the last one saved.
  EXPECT_EQ((*list)[0]["id"], "b");
  // The surviving "a" record is the second save, holding v 2.
  EXPECT_EQ((*list)[1]["v"], 2);
  // A numeric id is rejected with the record store's message.
  EXPECT_EQ(save_hotword_package(app_, {{"id", 5}}).status().message(), "Record id is required");
  EXPECT_TRUE(delete_hotword_package(app_, "a").ok());
  // Deleting an id that is already gone still succeeds.
  EXPECT_TRUE(delete_hotword_package(app_, "a").ok());
  EXPECT_EQ(list_hotword_packages(app_)->size(), 1u);
}

}  // namespace
}  // namespace kavro::models
