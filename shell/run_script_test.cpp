// shell/run_script_test.cpp
// scripts/run.sh on a machine where every package is present: it builds the
// two programs only (no tests, no benchmarks), then starts kavro-desk with the
// given arguments. cmake, dpkg-query and the program are stand-ins that
// record how they were called.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

void write_program(const fs::path& path, const std::string& text) {
  write_file(path, "#!/bin/sh\n" + text);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(RunScript, BuildsOnlyTheTwoProgramsThenStartsTheProgram) {
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path build = dir / "build";
  write_program(bin / "dpkg-query", "printf 'install ok installed'\n");
  write_program(bin / "cmake", "echo \"$*\" >> '" + (dir / "cmake.calls").string() + "'\n");
  write_program(build / "shell" / "kavro-desk",
                "echo \"$*\" > '" + (dir / "desk.args").string() + "'\n");

  ProcessOptions options;
  options.argv = {"bash", (fs::path(KAVRO_SOURCE_DIR) / "scripts" / "run.sh").string(),
                  "--headless"};
  options.set_env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                     {"KAVRO_BUILD_DIR", build.string()},
                     {"KAVRO_JOBS", "2"}};
  // Outside CI the configure step adds no flags of its own.
  options.unset_env = {"KAVRO_TARGETS", "CI"};
  options.timeout = std::chrono::seconds(30);
  Result<ProcessOutput> out = run_process(options);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->status.success()) << out->status.describe() << out->stderr_text;

  const std::string calls = read_file(dir / "cmake.calls");
  EXPECT_EQ(calls, "-S " + std::string(KAVRO_SOURCE_DIR) + " -B " + build.string() +
                       " -G Ninja\n--build " + build.string() +
                       " -j 2 --target kavro-desk sonotap\n");
  EXPECT_EQ(read_file(dir / "desk.args"), "--headless\n");
}

}  // namespace
}  // namespace kavro::shell
