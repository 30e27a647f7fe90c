// shell/command_opener_linux_test.cpp
// XdgUrlOpener against a real child program: a script that writes its
// arguments to a file, standing in for xdg-open.
#include "shell/command_opener_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fake_app.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

TEST(XdgUrlOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
  kavro::testing::TempDir temp;
  const std::filesystem::path out = temp / "args.txt";
  const std::filesystem::path program = temp / "fake-xdg-open";
  kavro::testing::write_file(program,
                             "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out.string() + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);

  kavro::testing::FakeTaskRunner reaper;
  XdgUrlOpener opener(reaper, program.string());
  const std::string url = "settings://sound/input; touch '" + (temp / "pwned").string() + "'";
  opener.open_url(url);
  // Nothing waited for the child; collecting it is left to the reaper.
  ASSERT_EQ(reaper.pending(), 1u);
  reaper.run_all();

  EXPECT_EQ(kavro::testing::read_file(out), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(temp / "pwned"));
}

TEST(XdgUrlOpener, AMissingProgramIsIgnored) {
  kavro::testing::TempDir temp;
  kavro::testing::FakeTaskRunner reaper;
  XdgUrlOpener opener(reaper, (temp / "no-such-program").string());
  opener.open_url("settings://privacy");
  EXPECT_EQ(reaper.pending(), 0u);
}

}  // namespace
}  // namespace kavro::shell
