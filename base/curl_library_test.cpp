// base/curl_library_test.cpp
#include "base/curl_library.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

// A library that cannot be opened, or is not libcurl, is named in the failure
// an HTTP transfer then reports.
TEST(CurlLibraryTest, AMissingOrForeignLibraryIsNamed) {
  const struct {
    const char* soname;
    const char* message_start;
  } cases[] = {
      {"libkavro-none.so.9",
       "The HTTP client library is not available: cannot load libkavro-none.so.9: "},
      {"libm.so.6", "The HTTP client library is not available: libm.so.6 has no curl_"},
  };
  for (const auto& c : cases) {
    Result<CurlLibrary> loaded = load_curl_library(c.soname);
    ASSERT_FALSE(loaded.ok()) << c.soname;
    EXPECT_EQ(loaded.status().code(), StatusCode::kFailedPrecondition);
    EXPECT_EQ(loaded.status().message().rfind(c.message_start, 0), 0u)
        << loaded.status().message();
  }
  Result<const CurlLibrary*> system = curl_library();
  ASSERT_TRUE(system.ok()) << system.status().message();
  EXPECT_STREQ((*system)->curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace kavro
