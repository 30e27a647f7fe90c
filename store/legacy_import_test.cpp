// store/legacy_import_test.cpp
// The one-time import of the older generation's data folders.
#include "store/legacy_import.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::legacy_import {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// The data folder comes from AppPaths::under(tmp), the older folders sit under tmp/config, and
// home_asked_ counts the calls for the data home.
class LegacyImportTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path older(const char* folder) const { return home_ / folder; }
  Status run() {
    return migrate_electron_data(
        app_,
        [this]() -> Result<fs::path> {
          ++home_asked_;
          return home_;
        },
        clock_);
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  fs::path home_ = tmp_.path() / "config";
  int home_asked_ = 0;
  // 2025-01-31T08:15:09.007Z
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(1738311309007))};
};

// Hotwords exist in both folders and come from "Kavro"; voiceprints exist only in "Kavro Dev" and
// come from there. The records store already in data stays, and other-store is not a listed item.
TEST_F(LegacyImportTest, CopiesEachItemOnceFromTheFirstFolderThatHasIt) {
  write_file(older("Kavro") / "local-hotwords" / "index.json", "from Kavro");
  write_file(older("Kavro Dev") / "local-hotwords" / "index.json", "from Kavro Dev");
  write_file(older("Kavro Dev") / "local-voiceprints" / "index.json", "dev voiceprints");
  write_file(older("Kavro Dev") / "local-asr-models" / "funasr" / "m" / "model.onnx", "model");
  write_file(older("Kavro") / "local-transcriptions" / "index.json", "older records");
  write_file(older("Kavro") / "other-store" / "index.json", "not imported");
  write_file(data() / "local-transcriptions" / "index.json", "current records");
  // The funasr item is a nested path, so its parent local-asr-models must be made in the data
  // folder for the rename.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read_file(data() / "local-hotwords" / "index.json"), "from Kavro");
  EXPECT_EQ(read_file(data() / "local-voiceprints" / "index.json"), "dev voiceprints");
  EXPECT_EQ(read_file(data() / "local-asr-models" / "funasr" / "m" / "model.onnx"), "model");
  EXPECT_EQ(read_file(data() / "local-transcriptions" / "index.json"), "current records");
  EXPECT_FALSE(fs::exists(data() / "other-store"));
  EXPECT_EQ(read_file(data() / ".electron-data-migrated"), "2025-01-31T08:15:09.007Z");
}

// The marker is written even with no source folders, so the import is not tried again.
TEST_F(LegacyImportTest, NothingToImportStillWritesTheMarker) {
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read_file(data() / ".electron-data-migrated"), "2025-01-31T08:15:09.007Z");
}

TEST_F(LegacyImportTest, MarkerPresentDoesNothingAndNeverAsksForHome) {
  write_file(data() / ".electron-data-migrated", "earlier");
  write_file(older("Kavro") / "local-hotwords" / "index.json", "x");
  // A data home that always fails proves it is never called: calling it would fail the migration.
  Status s = migrate_electron_data(
      app_,
      []() -> Result<fs::path> { return FailedPrecondition("Home directory is unavailable"); },
      clock_);
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(fs::exists(data() / "local-hotwords"));
  EXPECT_EQ(read_file(data() / ".electron-data-migrated"), "earlier");
}

// The failure comes before any marker write, so the next start tries the import again.
TEST_F(LegacyImportTest, NoHomeFailsWithoutMarker) {
  Status s = migrate_electron_data(
      app_,
      []() -> Result<fs::path> { return FailedPrecondition("Home directory is unavailable"); },
      clock_);
  EXPECT_EQ(s.message(), "Home directory is unavailable");
  EXPECT_FALSE(fs::exists(data() / ".electron-data-migrated"));
}

TEST_F(LegacyImportTest, InterruptedImportIsCompletedLater) {
  write_file(older("Kavro") / "local-hotwords" / "a.json", "a");
  write_file(older("Kavro") / "local-voiceprints" / "v.json", "v");
  // A dangling link: copy_file follows it and fails with "No such file or directory", which fails
  // voiceprints.
  fs::create_symlink(tmp_.path() / "missing", older("Kavro") / "local-voiceprints" / "z.json");
  // A copy that broke off in an earlier run.
  write_file(data() / ".local-hotwords.kavro-import" / "a.json", "half");

  // Hotwords comes before voiceprints in the item order. Its stale partial was replaced with a
  // fresh copy and renamed into place before the failure.
  EXPECT_EQ(run().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(data() / "local-hotwords" / "a.json"), "a");
  // The failed item is not left half-copied under its name.
  EXPECT_FALSE(fs::exists(data() / "local-voiceprints"));
  EXPECT_FALSE(fs::exists(data() / ".local-voiceprints.kavro-import"));
  EXPECT_FALSE(fs::exists(data() / ".local-hotwords.kavro-import"));
  EXPECT_FALSE(fs::exists(data() / ".electron-data-migrated"));

  fs::remove(older("Kavro") / "local-voiceprints" / "z.json");
  // The second run skips hotwords, which is now present, and completes voiceprints.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read_file(data() / "local-voiceprints" / "v.json"), "v");
  EXPECT_TRUE(fs::exists(data() / ".electron-data-migrated"));
}

TEST(CopyDirectory, CopiesTreesAndNeverReplaces) {
  TempDir tmp;
  write_file(tmp.path() / "src" / "a.txt", "new a");
  write_file(tmp.path() / "src" / "sub" / "b.txt", "b");
  write_file(tmp.path() / "dst" / "a.txt", "old a");
  ASSERT_TRUE(copy_directory(tmp.path() / "src", tmp.path() / "dst").ok());
  // The existing a.txt keeps its old text while the subfolder is copied in.
  EXPECT_EQ(read_file(tmp.path() / "dst" / "a.txt"), "old a");
  EXPECT_EQ(read_file(tmp.path() / "dst" / "sub" / "b.txt"), "b");
  EXPECT_EQ(copy_directory(tmp.path() / "none", tmp.path() / "dst2").message(),
            "No such file or directory (os error 2)");
}

// Sets (or unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // Saves any earlier value before changing it; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable when none existed.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config; with neither set the call fails
// with the text below.
TEST(OlderDataHome, XdgConfigHomeThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(older_data_home().value(), fs::path("/x/config"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(older_data_home().value(), fs::path("/h/.config"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(older_data_home().error(), "Home directory is unavailable");
  }
}

}  // namespace
}  // namespace kavro::legacy_import
