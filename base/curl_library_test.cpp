// base/curl_library_test.cpp
#include "base/curl_library.h"

#include <gtest/gtest.h>

#include "base/system_library_test_support.h"

namespace kavro {
namespace {

// A library that cannot be opened, or is not libcurl, is named in the failure
// an HTTP transfer then reports.
TEST(CurlLibraryTest, AMissingOrForeignLibraryIsNamed) {
  expect_loader_names_its_failures(load_curl_library, "The HTTP client library",
                                   "curl_easy_cleanup");
  Result<const CurlLibrary*> system = curl_library();
  ASSERT_TRUE(system.ok()) << system.status().message();
  EXPECT_STREQ((*system)->curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace kavro
