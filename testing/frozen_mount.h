// testing/frozen_mount.h
// A real file system that a test can freeze (fsfreeze), as a hung data folder
// behaves: every write to it, and every change of its folders, waits until it
// is thawed, in a state no signal ends (SIGKILL included). It is a small ext4
// image, loop-mounted on a folder of the test's. Needs root and loop devices.
//
// Thawing is never left to the test alone: the object thaws and unmounts when
// destroyed, and a guard process in a session of its own does the same when
// the test program ends without that (a crash, a kill by the test runner).
//
//   KAVRO_REQUIRE_FREEZABLE_MOUNT();
//   auto mount = FrozenMount::make(dir / "data.img", dir / "home" / "data");
//   ASSERT_TRUE(mount.ok()) << mount.error();
//   ASSERT_TRUE((*mount)->freeze().ok());
//   ... (*mount)->thaw() ...
//
// Used by one test thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/require_tools.h"

namespace kavro::testing {

// Why this machine cannot make a FrozenMount (not root, no loop devices, a
// program missing); none when it can.
std::optional<std::string> freezable_mount_unavailable();

class FrozenMount {
 public:
  // A fresh ext4 file system in the image file `image` (created; removed with
  // the object), mounted on `mount_point` (created when missing).
  static Result<std::unique_ptr<FrozenMount>> make(const std::filesystem::path& image,
                                                   const std::filesystem::path& mount_point);
  // Thaws, unmounts (lazily, should a process still use it) and removes the image.
  ~FrozenMount();
  FrozenMount(const FrozenMount&) = delete;
  FrozenMount& operator=(const FrozenMount&) = delete;

  Status freeze();
  // Also when not frozen (then it fails harmlessly).
  Status thaw();
  bool frozen() const { return frozen_; }
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  FrozenMount(std::filesystem::path image, std::filesystem::path mount_point)
      : image_(std::move(image)), mount_point_(std::move(mount_point)) {}

  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  bool frozen_ = false;
  std::unique_ptr<ChildProcess> guard_;  // thaws and unmounts if this program dies first
};

}  // namespace kavro::testing

// In a test body or SetUp(): without what a FrozenMount needs, fails when
// CI=true (CI runs as root with loop devices and scripts/packages.txt
// installed) and skips otherwise, saying what is missing.
#define KAVRO_REQUIRE_FREEZABLE_MOUNT()                                                      \
  do {                                                                                       \
    if (const std::optional<std::string> kavro_unavailable =                                 \
            ::kavro::testing::freezable_mount_unavailable()) {                               \
      if (::kavro::testing::running_under_ci()) {                                            \
        FAIL() << "a file system to freeze cannot be made here: " << *kavro_unavailable;     \
      }                                                                                      \
      GTEST_SKIP() << "a file system to freeze cannot be made here: " << *kavro_unavailable; \
    }                                                                                        \
  } while (0)
