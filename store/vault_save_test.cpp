// store/vault_save_test.cpp
// Saving the vault setting: content moves first, the setting is written
// last, and a failed write moves the content back.
#include "store/vault_save.h"

#include <gtest/gtest.h>

#include "store/record_store.h"
#include "testing/temp_dir.h"

namespace kavro::vault {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

const auto kNoLiveSession = [] { return store::SessionsInUse{}; };
const auto kLiveSession = [] { return store::SessionsInUse{"s9", {}}; };

class VaultSaveTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path config_file() const { return data() / "local-vault" / "config.json"; }
  fs::path session_file() const {
    return data() / "live-translations" / "recovery" / "s1" / "a.wav";
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  fs::path vault_ = tmp_.path() / "V";
};

TEST_F(VaultSaveTest, TurningTheVaultOnMovesContentThenWritesTheSetting) {
  write_file(session_file(), "audio");
  ASSERT_TRUE(
      store::write_array(data() / "local-transcriptions" / "index.json",
                         {Json{{"id", "local:live:s1"}, {"sourcePath", session_file().string()}}})
          .ok());
  const VaultConfig config{true, "  " + vault_.string() + " "};
  Result<VaultConfig> saved = vault_config_save(app_, config, kNoLiveSession);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, config);  // returned exactly as given, untrimmed
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"enabled\": true,\n  \"path\": \"  " + vault_.string() + " \"\n}");
  EXPECT_EQ(read_file(vault_ / "Recordings" / "s1" / "a.wav"), "audio");
  EXPECT_EQ(
      store::read_array(data() / "local-transcriptions" / "index.json").value()[0]["sourcePath"],
      (vault_ / "Recordings" / "s1" / "a.wav").string());
}

TEST_F(VaultSaveTest, BlankPathIsRefusedAndNothingMovesOrIsWritten) {
  write_file(session_file(), "audio");
  EXPECT_EQ(vault_config_save(app_, {true, " \t "}, kNoLiveSession).error(),
            "Vault folder is not configured");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(fs::exists(session_file()));
}

// A relative path would make the vault in whatever the working folder is.
TEST_F(VaultSaveTest, RelativePathIsRefusedAndNoFolderIsMade) {
  write_file(session_file(), "audio");
  const fs::path was = fs::current_path();
  fs::current_path(tmp_.path());
  for (const char* path : {"Notes", "./Notes", "~"}) {
    EXPECT_EQ(vault_config_save(app_, {true, path}, kNoLiveSession).error(),
              "Vault path must be absolute")
        << path;
  }
  fs::current_path(was);
  EXPECT_FALSE(fs::exists(tmp_.path() / "Notes"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "~"));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(fs::exists(session_file()));
}

TEST_F(VaultSaveTest, VaultFolderThatCannotBeCreatedFails) {
  write_file(tmp_.path() / "file", "x");
  EXPECT_EQ(vault_config_save(app_, {true, (tmp_.path() / "file" / "V").string()}, kNoLiveSession)
                .error(),
            "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(VaultSaveTest, OffWithAPathKeepsThePath) {
  fs::create_directories(vault_);
  ASSERT_TRUE(vault_config_save(app_, {false, vault_.string()}, kNoLiveSession).ok());
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"enabled\": false,\n  \"path\": \"" + vault_.string() + "\"\n}");
  EXPECT_EQ(vault_user_dir(app_).value(), std::optional<fs::path>(vault_));
}

TEST_F(VaultSaveTest, RefusedDuringALiveSessionUnlessTheSettingStays) {
  write_file(session_file(), "audio");
  EXPECT_EQ(vault_config_save(app_, {true, vault_.string()}, kLiveSession).error(),
            "现场录音进行中，请先结束录音再更改存储位置");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(fs::exists(session_file()));
  // The setting in force, saved again: nothing moves, so no refusal.
  ASSERT_TRUE(vault_config_save(app_, {false, std::nullopt}, kLiveSession).ok());
  EXPECT_EQ(read_file(config_file()), "{\n  \"enabled\": false,\n  \"path\": null\n}");
  ASSERT_TRUE(vault_config_save(app_, {false, std::nullopt}, kLiveSession).ok());
  EXPECT_EQ(read_file(config_file()), "{\n  \"enabled\": false,\n  \"path\": null\n}");
}

TEST_F(VaultSaveTest, FailedWriteMovesTheContentBack) {
  write_file(session_file(), "audio");
  write_file(session_file().parent_path() / "session.json", "{}");
  ASSERT_TRUE(write_vault_config(app_, {false, std::nullopt}).ok());
  const std::string before = read_file(config_file());
  int writes = 0;
  Result<VaultConfig> saved = vault_config_save(
      app_, {true, vault_.string()}, kNoLiveSession, [&](const AppPaths&, const VaultConfig&) {
        ++writes;
        // The content is in the vault at the moment of the write.
        EXPECT_TRUE(fs::exists(vault_ / "Recordings" / "s1" / "a.wav"));
        return Error("No space left on device (os error 28)");
      });
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(read_file(session_file()), "audio");
  EXPECT_FALSE(fs::exists(vault_ / "Recordings"));
  EXPECT_EQ(load_vault_config(app_).value(), (VaultConfig{false, std::nullopt}));
}

}  // namespace
}  // namespace kavro::vault
