// The expected vault files of the Markdown mirror tests, read from
// store/testdata/vault/.
#pragma once

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace kavro::vault::test {

inline std::string testdata(const std::string& name) {
  return kavro::testing::read_file(std::filesystem::path(KAVRO_SOURCE_DIR) / "store" / "testdata" /
                                   "vault" / name);
}

}  // namespace kavro::vault::test
