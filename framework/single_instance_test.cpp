// framework/single_instance_test.cpp
#include "framework/single_instance.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

TEST(SingleInstance, ALaterLaunchIsHandedToTheFirstAndToldToEnd) {
  testing::TempDir dir;
  std::promise<std::pair<std::vector<std::string>, std::string>> launched;
  auto first = SingleInstance::acquire(dir.path(), "app", {"--headless"}, "/first",
                                       [&](std::vector<std::string> args, std::string cwd) {
                                         launched.set_value({std::move(args), std::move(cwd)});
                                       });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);

  auto second = SingleInstance::acquire(dir.path(), "app", {"a", "b c"}, "/second", nullptr);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, nullptr);  // not the primary: its caller ends
  auto [args, cwd] = launched.get_future().get();
  EXPECT_EQ(args, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(cwd, "/second");
}

TEST(SingleInstance, TheNextLaunchAfterTheFirstEndedIsFirstAgain) {
  testing::TempDir dir;
  {
    auto first = SingleInstance::acquire(dir.path(), "app", {}, "/", nullptr);
    ASSERT_TRUE(first.ok() && *first != nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "app.sock"));
  // A socket file left behind by a crashed instance does not matter either.
  testing::write_file(dir / "app.sock", "");
  auto again = SingleInstance::acquire(dir.path(), "app", {}, "/", nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(*again, nullptr);
}

TEST(SingleInstance, AnUnusableFolderIsAnError) {
  testing::TempDir dir;
  auto result = SingleInstance::acquire(dir / "missing", "app", {}, "/", nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "open " + (dir / "missing" / "app.lock").string() +
                                ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavro::framework
