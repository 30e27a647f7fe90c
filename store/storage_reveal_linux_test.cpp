// store/storage_reveal_linux_test.cpp
// The desktop revealer against real D-Bus peers: a file manager service on a
// private session bus receives ShowItems; without one, the opener program
// (a recording script standing in for xdg-open) gets the folder.
#include "store/storage_reveal_linux.h"

#include <gtest/gtest.h>

#include "testing/dbus_fakes.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::storage {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeFileManager;
using kavro::testing::PrivateSessionBus;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Runs each task at once on the posting thread.
class InlineRunner final : public framework::TaskRunner {
 public:
  void post(std::function<void()> task) override { task(); }
};

// A stand-in for xdg-open that writes its arguments to `record`.
fs::path recording_opener(const fs::path& folder, const fs::path& record) {
  const fs::path script = folder / "fake-xdg-open";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(DesktopFolderRevealer, AsksTheFileManagerOnTheBus) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  Result<std::unique_ptr<FakeFileManager>> manager = FakeFileManager::start((*bus)->address());
  ASSERT_TRUE(manager.ok()) << manager.error();
  const fs::path folder = tmp.path() / "My Recordings";
  fs::create_directories(folder);
  InlineRunner reaper;
  DesktopRevealOptions options;
  options.bus_address = (*bus)->address();
  options.opener = recording_opener(tmp.path(), tmp.path() / "opened").string();
  DesktopFolderRevealer revealer(reaper, options);
  ASSERT_TRUE(revealer.reveal(folder).ok());
  const std::string uri = "file://" + tmp.path().string() + "/My%20Recordings";
  EXPECT_EQ((*manager)->requests(),
            (std::vector<Json>{{{"method", "ShowItems"}, {"uris", {uri}}}}));
  EXPECT_FALSE(fs::exists(tmp.path() / "opened"));
}

TEST(DesktopFolderRevealer, FallsBackToTheOpenerWithoutAFileManager) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  const fs::path folder = tmp.path() / "it's \"a\" $(folder)";
  fs::create_directories(folder);
  InlineRunner reaper;
  for (std::string address : {(*bus)->address(), "unix:path=" + (tmp.path() / "nobus").string()}) {
    fs::remove(tmp.path() / "opened");
    DesktopRevealOptions options;
    options.bus_address = address;
    options.opener = recording_opener(tmp.path(), tmp.path() / "opened").string();
    DesktopFolderRevealer revealer(reaper, options);
    ASSERT_TRUE(revealer.reveal(folder).ok());
    // One argument, exactly the folder: no shell ever saw it.
    EXPECT_EQ(read_file(tmp.path() / "opened"), folder.string() + "\n") << address;
  }
}

TEST(DesktopFolderRevealer, FailsWhenTheOpenerCannotStart) {
  TempDir tmp;
  InlineRunner reaper;
  DesktopRevealOptions options;
  options.bus_address = "unix:path=" + (tmp.path() / "nobus").string();
  options.opener = (tmp.path() / "no-such-opener").string();
  DesktopFolderRevealer revealer(reaper, options);
  EXPECT_EQ(revealer.reveal(tmp.path()).message(),
            "cannot start " + options.opener + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavro::storage
