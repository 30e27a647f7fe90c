// base/uuid_test.cpp
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kavro {
namespace {

TEST(Uuid, IsLowercaseVersion4WithTheRfcVariant) {
  // Version nibble 4; variant bits 10 make the next nibble 8, 9, a or b.
  const std::regex kShape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, kShape)) << id;
  }
}

TEST(Uuid, ManyAreAllDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(new_uuid_v4());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, RandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(secure_random_bytes(0), "");
  std::string a = secure_random_bytes(300);  // above getrandom's 256-byte atomic size
  std::string b = secure_random_bytes(300);
  EXPECT_EQ(a.size(), 300u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kavro
