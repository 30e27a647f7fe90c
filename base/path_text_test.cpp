// base/path_text_test.cpp
#include "base/path_text.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(PathText, Utf8ValidityAndLossyReplacement) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Utf8Case cases[] = {
      {"ascii", "index.json", true, "index.json"},
      {"two three four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"nul is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"stray continuation", "a\x80z", false, "a" + r + "z"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"truncated at end", "ok\xE4\xB8", false, "ok" + r},
      {"truncated before ascii", "\xE4\xB8x", false, r + "x"},
      {"invalid lead", "\xFF", false, r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(PathText, PathToTextReplacesIllFormedBytes) {
  EXPECT_EQ(path_to_text("/tmp/a\xFF" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_to_text("/tmp/知识库"), "/tmp/知识库");
}

TEST(PathText, PathFromTextRejectsEmbeddedNul) {
  Result<std::filesystem::path> bad = path_from_text(std::string_view("/tmp/a\0/etc", 11));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Path contains a NUL character");
  EXPECT_EQ(bad.status().code(), StatusCode::kInvalidArgument);

  Result<std::filesystem::path> good = path_from_text("~/Notes");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, std::filesystem::path("~/Notes"));
}

}  // namespace
}  // namespace kavro
