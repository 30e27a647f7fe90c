// shell/app_info_test.cpp
#include "shell/app_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

TEST(AcceptBuildNumber, TakesShortPlainNumbersOnly) {
  EXPECT_EQ(accept_build_number("1.2-rc3.45"), "1.2-rc3.45");              // ten characters
  EXPECT_EQ(accept_build_number(" \n\t1.2-rc3.45 \r\n"), "1.2-rc3.45");    // trimmed
  EXPECT_EQ(accept_build_number("1234567890ABCDEF"), "1234567890ABCDEF");  // 16 bytes
  for (const char* refused :
       {"1234567890ABCDEFG", "", "   ", "1 2", "1/2", "1_2", "1+2", "1.2\xC3\xA9"}) {
    EXPECT_EQ(accept_build_number(refused), std::nullopt) << refused;
  }
}

TEST(BuildNumberFromFile, ReadsTheBuildLine) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> build;
  };
  const std::vector<Case> cases = {
      {"build=1.1.13\n", "1.1.13"},
      {"# written by the build\nbuild= 2024.5 \nbuild=ignored\n", "2024.5"},
      {"build=\n", std::nullopt},
      {"build=not/ok\n", std::nullopt},
      {"version=1.1.13\n", std::nullopt},
      {"build=1.1.13\n\xFF\xFE", std::nullopt},  // not UTF-8 text
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "build-info", c.content);
    EXPECT_EQ(build_number_from_file(dir / "build-info"), c.build) << c.content;
  }
  EXPECT_EQ(build_number_from_file(dir / "missing"), std::nullopt);
}

TEST(AppInfo, KeysInAscendingOrder) {
  EXPECT_EQ(app_info("42", false, "1.1.13").dump(),
            R"({"build":"42","platform":"linux","sandboxed":false,"version":"1.1.13"})");
  EXPECT_EQ(app_info(std::nullopt, true, "2.0.0-beta.1").dump(),
            R"({"build":null,"platform":"linux","sandboxed":true,"version":"2.0.0-beta.1"})");
}

}  // namespace
}  // namespace kavro::shell

namespace kavro::shell {
namespace {

TEST(RunningSandboxed, FlatpakSnapOrTheAppSandbox) {
  struct Case {
    std::vector<std::string> env;    // variables present
    std::vector<std::string> files;  // files that exist
    bool sandboxed;
  };
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{}, {"/.flatpak-info"}, true},
      {{"SNAP"}, {}, true},
      {{"APP_SANDBOX_CONTAINER_ID"}, {}, true},
      {{"SNAP_NAME", "FLATPAK_ID", "HOME"}, {"/.dockerenv", "/flatpak-info"}, false},
  };
  for (const Case& c : cases) {
    const auto has = [](const std::vector<std::string>& list) {
      return [&list](const char* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
      };
    };
    const SandboxProbe probe{.has_env = has(c.env), .file_exists = has(c.files)};
    EXPECT_EQ(running_sandboxed(probe), c.sandboxed)
        << ::testing::PrintToString(c.env) << " " << ::testing::PrintToString(c.files);
  }
}

}  // namespace
}  // namespace kavro::shell
