// manifest/semver_test.cpp
#include "manifest/semver.h"

#include <gtest/gtest.h>

#include "manifest/app_config.h"

namespace kavro::manifest {
namespace {

TEST(SemVer, TheConfiguredVersionReadsAsItsThreeNumbers) {
  Result<SemVer> v = parse_semver(kVersion);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, (SemVer{1, 1, 13, "", ""}));
  EXPECT_EQ(format_semver(*v), "1.1.13");
}

TEST(SemVer, PreReleaseAndBuildPartsRoundTrip) {
  for (const char* text :
       {"2.0.0-beta.1", "1.0.0-rc.1+build.5", "0.0.1+20240101", "1.2.3-0.alpha-x"}) {
    Result<SemVer> v = parse_semver(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(format_semver(*v), text);
  }
  EXPECT_EQ(parse_semver("2.0.0-beta.1")->pre, "beta.1");
}

TEST(SemVer, MalformedTextIsRefused) {
  for (const char* text : {"", "1.1", "1.1.13.0", "01.1.1", "1.1.x", "1.1.1-", "1.1.1-01", "1.1.1+",
                           "1.1.1-a..b", "1.1.1-é", " 1.1.1", "99999999999999999999.0.0"}) {
    Result<SemVer> v = parse_semver(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error(), std::string("invalid version: ") + text);
  }
}

}  // namespace
}  // namespace kavro::manifest
