// store/storage_reveal_linux_test.cpp
// The desktop revealer against real peers: a file manager on a private
// session bus receives ShowItems for the canonical folder; without one, or
// without any bus, the opener program (a recording script standing in for
// xdg-open) gets the canonical folder as its one argument; when both fail,
// the message gives both reasons.
#include "store/storage_reveal_linux.h"

#include <gtest/gtest.h>

#include <chrono>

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

// Runs each task at once on the posting thread (the opener stand-in ends at
// once), counting them.
class InlineRunner final : public TaskRunner {
 public:
  void post(std::function<void()> task) override {
    ++posted;
    task();
  }
  void post_after(std::chrono::milliseconds, std::function<void()> task) override {
    post(std::move(task));
  }
  int posted = 0;
};

// A temporary folder with a folder to show, a link to it and an opener that
// writes its arguments, one a line, to "opened".
class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::create_directory_symlink(folder_, tmp_ / "link");
    write_file(opener_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened_.string() + "'\n");
    fs::permissions(opener_, fs::perms::owner_all);
  }

  DesktopFolderRevealer revealer(const std::string& bus_address, const fs::path& opener) {
    return DesktopFolderRevealer(reaper_, {bus_address, opener.string()});
  }
  // An address where no bus listens.
  std::string no_bus() const { return "unix:path=" + (tmp_ / "no-bus").string(); }

  TempDir tmp_;
  const fs::path folder_ = tmp_ / "it's \"my\" $(recordings)";
  const fs::path opener_ = tmp_ / "fake-xdg-open";
  const fs::path opened_ = tmp_ / "opened";
  InlineRunner reaper_;
};

// The same with a private session bus.
class RevealOnABusTest : public RevealTest {
 protected:
  void SetUp() override {
    RevealTest::SetUp();
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
  }

  std::unique_ptr<PrivateSessionBus> bus_;
};

TEST_F(RevealOnABusTest, TheFileManagerShowsTheCanonicalFolder) {
  Result<std::unique_ptr<FakeFileManager>> manager = FakeFileManager::start(bus_->address());
  ASSERT_TRUE(manager.ok()) << manager.error();
  ASSERT_TRUE(revealer(bus_->address(), opener_).reveal(tmp_ / "link").ok());
  const std::string uri = "file://" + tmp_.path().string() + "/it's%20%22my%22%20$(recordings)";
  EXPECT_EQ((*manager)->requests(),
            (std::vector<Json>{{{"method", "ShowItems"}, {"uris", {uri}}}}));
  EXPECT_EQ(reaper_.posted, 0);  // the opener was not needed
  EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(RevealOnABusTest, WithoutAFileManagerTheOpenerGetsTheCanonicalFolder) {
  for (const std::string& address : {bus_->address(), no_bus()}) {
    fs::remove(opened_);
    ASSERT_TRUE(revealer(address, opener_).reveal(tmp_ / "link").ok()) << address;
    // One argument, exactly the folder: no shell ever saw it.
    EXPECT_EQ(read_file(opened_), folder_.string() + "\n") << address;
  }
  EXPECT_EQ(reaper_.posted, 0);  // each opener had ended: nothing left to reap
}

// xdg-open that finds no way to open the folder fails the reveal with both
// reasons; one that is still busy starting the file manager is left to the
// reaper.
TEST_F(RevealTest, TheOpenersFailureIsTheReveals) {
  const fs::path failing = tmp_ / "failing-xdg-open";
  write_file(failing,
             "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  Status status = revealer(no_bus(), failing).reveal(folder_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.message().rfind(
          "cannot reveal " + folder_.string() + ": cannot connect to the D-Bus session bus: ", 0),
      0u)
      << status.message();
  EXPECT_TRUE(status.message().ends_with("; " + failing.string() +
                                         " exited with code 3: xdg-open: no method available "
                                         "for opening '" +
                                         folder_.string() + "'"))
      << status.message();
  EXPECT_EQ(reaper_.posted, 0);

  const fs::path slow = tmp_ / "slow-xdg-open";
  write_file(slow, "#!/bin/sh\nsleep 1\n");
  fs::permissions(slow, fs::perms::owner_all);
  DesktopFolderRevealer waiting(reaper_, {no_bus(), slow.string(), std::chrono::milliseconds(50)});
  EXPECT_TRUE(waiting.reveal(folder_).ok());
  EXPECT_EQ(reaper_.posted, 1);
}

TEST_F(RevealOnABusTest, WhenNothingCanShowTheFolderBothReasonsAreGiven) {
  const fs::path missing = tmp_ / "no-xdg-open";
  Status status = revealer(bus_->address(), missing).reveal(folder_);
  ASSERT_FALSE(status.ok());
  const std::string head = "cannot reveal " + folder_.string() + ": file manager: ";
  EXPECT_EQ(status.message().rfind(head, 0), 0u) << status.message();
  EXPECT_NE(status.message().find("org.freedesktop.FileManager1"), std::string::npos)
      << status.message();
  EXPECT_TRUE(status.message().ends_with("; cannot start " + missing.string() +
                                         ": No such file or directory (os error 2)"))
      << status.message();
}

TEST_F(RevealTest, WithoutABusOrAnOpenerBothReasonsAreGiven) {
  const fs::path missing = tmp_ / "no-xdg-open";
  Status status = revealer(no_bus(), missing).reveal(folder_);
  const std::string head =
      "cannot reveal " + folder_.string() + ": cannot connect to the D-Bus session bus: ";
  EXPECT_EQ(status.message().rfind(head, 0), 0u) << status.message();
  EXPECT_TRUE(status.message().ends_with("; cannot start " + missing.string() +
                                         ": No such file or directory (os error 2)"))
      << status.message();
  EXPECT_EQ(reaper_.posted, 0);
}

TEST_F(RevealTest, AFolderThatIsNotThereFailsWithTheSystemsText) {
  EXPECT_EQ(revealer(no_bus(), opener_).reveal(tmp_ / "gone").message(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(opened_));
}

}  // namespace
}  // namespace kavro::storage
