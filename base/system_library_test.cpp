// base/system_library_test.cpp
#include "base/system_library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavro {
namespace {

TEST(SystemLibraryTest, BindsTheFunctionsOfALibraryOpenedOnUse) {
  Result<SystemLibrary> library = SystemLibrary::open("libm.so.6", "The maths library");
  ASSERT_TRUE(library.ok()) << library.status().message();
  decltype(&::cos) cosine = nullptr;
  ASSERT_TRUE(library->bind(cosine, "cos").ok());
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SystemLibraryTest, AMissingLibraryOrFunctionIsNamed) {
  Result<SystemLibrary> missing = SystemLibrary::open("libkavro-none.so.9", "The thing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(missing.status().message().rfind(
                "The thing is not available: cannot load libkavro-none.so.9: ", 0),
            0u)
      << missing.status().message();

  Result<SystemLibrary> maths = SystemLibrary::open("libm.so.6", "The maths library");
  ASSERT_TRUE(maths.ok());
  void (*none)() = nullptr;
  const Status unbound = maths->bind(none, "kavro_no_such_function");
  EXPECT_EQ(unbound, FailedPrecondition("The maths library is not available: libm.so.6 has no "
                                        "kavro_no_such_function"));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace kavro
