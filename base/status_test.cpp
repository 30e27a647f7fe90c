// base/status_test.cpp
#include "base/status.h"

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace kavro {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return InvalidArgument(std::to_string(n) + " is odd");
  return n / 2;
}

Result<int> quarter(int n) {
  KAVRO_ASSIGN_OR_RETURN(int h, half(n));
  KAVRO_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Status, ResultCarriesValueOrMessage) {
  EXPECT_EQ(*quarter(8), 2);
  Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "3 is odd");
  EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
}

TEST(Status, OsErrorTextNamesTheErrorNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(ENOENT).code(), StatusCode::kNotFound);
}

}  // namespace
}  // namespace kavro
