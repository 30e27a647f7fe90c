// base/system_library_test_support.h
// For the tests of each library opened on first use (base/system_library.h):
// its loader, given a soname that cannot be opened or a library that is not
// the one (libm), fails with FailedPrecondition naming the library and the
// first function it could not bind. Header only; calls GoogleTest assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/system_library.h"

namespace kavro {

// `load` is the loader behind the library's accessor, `what` the library as
// its failures name it ("The HTTP client library"), `first_function` the name
// under which its table's first function is looked up.
template <typename Table>
void expect_loader_names_its_failures(Result<Table> (*load)(const char*), const std::string& what,
                                      const std::string& first_function) {
  const struct {
    std::string soname;
    std::string message_start;
  } cases[] = {
      {"libkavro-none.so.9", what + " is not available: cannot load libkavro-none.so.9: "},
      {"libm.so.6", what + " is not available: libm.so.6 has no " + first_function},
  };
  for (const auto& c : cases) {
    Result<Table> loaded = load(c.soname.c_str());
    ASSERT_FALSE(loaded.ok()) << c.soname;
    EXPECT_EQ(loaded.status().code(), StatusCode::kFailedPrecondition) << c.soname;
    EXPECT_EQ(loaded.status().message().rfind(c.message_start, 0), 0u) << loaded.status().message();
  }
}

}  // namespace kavro
