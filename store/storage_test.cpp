// store/storage_test.cpp
// Storage usage by category, clearing recovery folders and logs, and
// revealing a category's folder (through the recording double).
#include "store/storage.h"

#include <gtest/gtest.h>

#include "store/record_store.h"
#include "store/storage_reveal_fake.h"
#include "store/vault_config.h"
#include "store/vault_save.h"
#include "testing/temp_dir.h"

namespace kavro::storage {
namespace {
namespace fs = std::filesystem;
using kavro::testing::TempDir;
using kavro::testing::write_file;

class StorageTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  void sized(const fs::path& p, size_t n) { write_file(p, std::string(n, 'x')); }
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every file below `root`, relative to it.
  std::vector<std::string> tree_of(const fs::path& root) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::uint64_t bytes_of(const StorageUsage& usage, const std::string& id) {
    for (const CategoryUsage& c : usage.categories) {
      if (c.id == id) return c.bytes;
    }
    ADD_FAILURE() << "no category " << id;
    return 0;
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  fs::path vault_ = tmp_.path() / "Vault";
  RecordingFolderRevealer revealer_;
};

TEST_F(StorageTest, UsageByCategoryWithTheVaultOff) {
  sized(data() / "local-asr-models" / "funasr" / "model.bin", 100);
  sized(data() / "stt-runtimes" / "v1" / "whisper", 20);
  fs::create_directories(data() / "mlx-venv");
  fs::create_symlink("/nonexistent/target", data() / "mlx-venv" / "python");  // 19 bytes: itself
  sized(data() / "inspirations" / "n1" / "a.png", 30);
  sized(data() / "live-translations" / "recovery" / "s1" / "session.json", 10);
  sized(data() / "live-translations" / "recovery" / "s1" / "a.wav", 30);
  sized(data() / "local-transcriptions" / "spare.bin", 5);
  sized(data() / "audio-edits" / "e.m4a", 6);
  sized(data() / "reports" / ".hidden", 7);
  sized(data() / "logs" / "kavro-2024-01-01.log", 8);
  sized(data() / "logs" / "Kavro-2024-01-02.LOG", 9);
  sized(data() / "logs" / "app.log", 1000);
  sized(data() / "logs" / "kavro.txt", 1000);
  sized(data() / "logs" / "old" / "kavro-1.log", 1000);
  sized(vault_ / "notes.md", 11);  // a path is set while the vault is off
  ASSERT_TRUE(vault::write_vault_config(app_, {false, vault_.string()}).ok());

  StorageUsage usage = storage_usage(app_);
  const std::vector<CategoryUsage> expected = {
      {"stt", 139},  {"inspirations", 30}, {"recovery", 40}, {"transcriptions", 11},
      {"vault", 11}, {"reports", 7},       {"logs", 17}};
  EXPECT_EQ(usage.categories, expected);
  EXPECT_EQ(usage.total_bytes, 255u);
  ASSERT_TRUE(usage.free_bytes.has_value());
  EXPECT_GT(*usage.free_bytes, 0u);
  usage.free_bytes = 12;
  EXPECT_EQ(to_json(usage).dump(),
            R"({"totalBytes":255,"freeBytes":12,"categories":[{"id":"stt","bytes":139},)"
            R"({"id":"inspirations","bytes":30},{"id":"recovery","bytes":40},)"
            R"({"id":"transcriptions","bytes":11},{"id":"vault","bytes":11},)"
            R"({"id":"reports","bytes":7},{"id":"logs","bytes":17}]})");
  usage.free_bytes.reset();
  EXPECT_EQ(to_json(usage)["freeBytes"], nullptr);
}

TEST_F(StorageTest, UsageWithTheVaultOnCountsEachByteOnceAndClearFreesWhatItSays) {
  ASSERT_TRUE(vault::write_vault_config(app_, {true, vault_.string() + "/"}).ok());
  const fs::path rec = vault_ / "Recordings";
  sized(rec / "S1" / "session.json", 10);  // unfinished session
  sized(rec / "S1" / "a.wav", 30);
  sized(rec / "S3" / "session.json", 12);  // saved recording (has its record)
  sized(rec / "S3" / "a.wav", 100);
  sized(rec / "Card" / "c.wav", 3);         // the recording-card folder
  sized(rec / "Holiday" / "beach.wav", 5);  // the user's own folder
  sized(vault_ / "Inspirations" / "n1" / "a.png", 30);
  sized(vault_ / "Transcriptions" / "e.m4a", 6);
  sized(vault_ / "Note.md", 1);
  ASSERT_TRUE(
      store::save_store_value(app_, "local-transcriptions", Json{{"id", "local:live:S3"}}).ok());
  std::uint64_t store_bytes = 0;
  dir_size_walk(data() / "local-transcriptions", store_bytes);
  std::uint64_t on_disk = store_bytes;
  dir_size_walk(vault_, on_disk);

  StorageUsage usage = storage_usage(app_);
  EXPECT_EQ(bytes_of(usage, "recovery"), 40u);
  EXPECT_EQ(bytes_of(usage, "transcriptions"), store_bytes + 6 + 112 + 3);
  EXPECT_EQ(bytes_of(usage, "inspirations"), 30u);
  EXPECT_EQ(bytes_of(usage, "vault"), 6u);  // Note.md and the user's folder
  EXPECT_EQ(bytes_of(usage, "logs"), 0u);   // no log folder
  EXPECT_EQ(usage.total_bytes, on_disk);

  ASSERT_TRUE(storage_clear(app_, "recovery", nullptr).ok());
  StorageUsage after = storage_usage(app_);
  EXPECT_EQ(bytes_of(after, "recovery"), 0u);
  EXPECT_EQ(after.total_bytes, on_disk - 40);
  EXPECT_EQ(bytes_of(after, "transcriptions"), bytes_of(usage, "transcriptions"));
}

TEST_F(StorageTest, UsageWithTheVaultOffCountsSavedSessionsAsRecordings) {
  const fs::path rec = data() / "live-translations" / "recovery";
  sized(rec / "A" / "session.json", 10);  // finished
  sized(rec / "A" / "a.wav", 90);
  sized(rec / "B" / "session.json", 5);  // unfinished
  sized(rec / "B" / "b.wav", 15);
  sized(rec / "loose.tmp", 1);
  sized(data() / "recordings" / "card" / "c.wav", 3);
  ASSERT_TRUE(
      store::save_store_value(app_, "local-transcriptions", Json{{"id", "local:live:A"}}).ok());
  std::uint64_t store_bytes = 0;
  dir_size_walk(data() / "local-transcriptions", store_bytes);
  StorageUsage usage = storage_usage(app_);
  EXPECT_EQ(bytes_of(usage, "recovery"), 21u);
  EXPECT_EQ(bytes_of(usage, "transcriptions"), store_bytes + 100 + 3);
  ASSERT_TRUE(storage_clear(app_, "recovery", nullptr).ok());
  EXPECT_EQ(bytes_of(storage_usage(app_), "recovery"), 0u);
}

TEST_F(StorageTest, AVaultFolderThatIsALinkIsMeasuredThroughIt) {
  sized(tmp_.path() / "real vault" / "Note.md", 11);
  fs::create_directory_symlink(tmp_.path() / "real vault", vault_);
  ASSERT_TRUE(vault::write_vault_config(app_, {false, vault_.string()}).ok());
  EXPECT_EQ(bytes_of(storage_usage(app_), "vault"), 11u);
}

TEST(StorageFunctions, FreeBytesAndLogFiles) {
  TempDir tmp;
  EXPECT_TRUE(free_bytes(tmp.path()).has_value());
  EXPECT_FALSE(free_bytes(tmp.path() / "missing").has_value());
  EXPECT_FALSE(free_bytes(tmp.path() / "bad\xff").has_value());
  for (const char* name : {"kavro-2024-01-01.log", "Kavro-2024-01-02.LOG", "KAVRO.log", "app.log",
                           "kavro.txt", "xkavro.log", "kavro.log.1"}) {
    write_file(tmp.path() / "logs" / name, "x");
  }
  std::vector<std::string> found;
  for (const fs::path& p : log_files(tmp.path() / "logs")) found.push_back(p.filename());
  EXPECT_EQ(found, (std::vector<std::string>{"KAVRO.log", "Kavro-2024-01-02.LOG",
                                             "kavro-2024-01-01.log"}));
  EXPECT_TRUE(log_files(tmp.path() / "none").empty());
}

TEST_F(StorageTest, ClearRecoveryWithTheVaultOff) {
  const fs::path rec = data() / "live-translations" / "recovery";
  sized(rec / "A" / "session.json", 1);
  sized(rec / "B" / "session.json", 1);
  sized(rec / "C" / "segments.json", 1);
  sized(rec / "live-now" / "a.wav", 1);
  sized(rec / "loose.tmp", 1);
  // A folder of the user's, carried here out of a vault by an earlier
  // version: none of the program's sessions, so it stays.
  sized(rec / "Holiday" / "beach.wav", 1);
  sized(data() / "recordings" / "card" / "c.wav", 1);
  ASSERT_TRUE(
      store::save_store_value(app_, "local-transcriptions", Json{{"id", "local:live:A"}}).ok());
  sized(rec / "saving" / "mic.wav", 1);
  int asked = 0;
  Result<ClearReport> s = storage_clear(app_, "recovery", [&] {
    ++asked;
    return store::SessionsInUse{"live-now", {"saving"}};
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(names(rec), (std::vector<std::string>{"A", "Holiday", "live-now", "saving"}));
  EXPECT_EQ(s->freed_bytes, 3u);
  EXPECT_EQ(s->in_use, (std::vector<std::string>{"live-now", "saving"}));
  EXPECT_TRUE(fs::exists(data() / "recordings" / "card" / "c.wav"));
}

TEST_F(StorageTest, ClearRecoveryWithTheVaultOnDeletesOnlyUnfinishedSessions) {
  ASSERT_TRUE(vault::write_vault_config(app_, {true, vault_.string()}).ok());
  const fs::path rec = vault_ / "Recordings";
  sized(rec / "Card" / "session.json", 1);  // the recording-card folder
  sized(rec / "S1" / "session.json", 1);    // unfinished: goes
  sized(rec / "S2" / "segments.json", 1);   // unfinished: goes
  sized(rec / "S3" / "session.json", 1);    // finished (has a record): stays
  sized(rec / "Holiday" / "beach.wav", 1);  // the user's own folder: stays
  sized(rec / "my-notes.txt", 1);           // the user's loose file: stays
  ASSERT_TRUE(
      store::save_store_value(app_, "local-transcriptions", Json{{"id", "local:live:S3"}}).ok());
  ASSERT_TRUE(storage_clear(app_, "recovery", nullptr).ok());
  EXPECT_EQ(names(rec), (std::vector<std::string>{"Card", "Holiday", "S3", "my-notes.txt"}));
}

// A folder of the user's in the vault's Recordings is kept by a clearing with
// the vault on, stays in the vault when the vault is switched off, and no
// clearing deletes it.
TEST_F(StorageTest, AUsersFolderInTheVaultsRecordingsOutlivesSwitchingTheVaultOff) {
  ASSERT_TRUE(vault::write_vault_config(app_, {true, vault_.string()}).ok());
  const fs::path rec = vault_ / "Recordings";
  sized(rec / "Holiday" / "beach.wav", 5);
  sized(rec / "S1" / "session.json", 1);  // unfinished: goes
  ASSERT_TRUE(storage_clear(app_, "recovery", nullptr).ok());
  EXPECT_EQ(names(rec), std::vector<std::string>{"Holiday"});
  sized(rec / "S2" / "session.json", 1);  // unfinished, moved with the switch
  ASSERT_TRUE(vault::vault_config_save(app_, {false, vault_.string()}, nullptr).ok());
  const fs::path app_rec = data() / "live-translations" / "recovery";
  EXPECT_EQ(names(app_rec), std::vector<std::string>{"S2"});
  Result<ClearReport> cleared = storage_clear(app_, "recovery", nullptr);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(cleared->freed_bytes, 1u);
  EXPECT_EQ(tree_of(vault_), std::vector<std::string>{"Recordings/Holiday/beach.wav"});
}

TEST_F(StorageTest, ClearFailuresAndLogs) {
  EXPECT_EQ(storage_clear(app_, "recovery", nullptr).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(storage_clear(app_, "stt", nullptr).error(), "Storage category cannot be cleared: stt");
  EXPECT_EQ(storage_clear(app_, "foo", nullptr).error(), "Storage category cannot be cleared: foo");
  EXPECT_TRUE(storage_clear(app_, "logs", nullptr).ok());  // no log folder: nothing to do
  EXPECT_FALSE(fs::exists(data() / "logs"));

  sized(data() / "logs" / "kavro-1.log", 1);
  sized(data() / "logs" / "KAVRO-2.LOG", 1);
  sized(data() / "logs" / "other.log", 1);
  fs::create_directories(data() / "logs" / "kavro-dir.log");
  Result<ClearReport> logs = storage_clear(app_, "logs", nullptr);
  ASSERT_TRUE(logs.ok()) << logs.error();
  EXPECT_EQ(logs->freed_bytes, 2u);
  EXPECT_EQ(names(data() / "logs"), (std::vector<std::string>{"kavro-dir.log", "other.log"}));

  // A store that cannot be read stops the clearing with its message.
  sized(data() / "live-translations" / "recovery" / "X" / "session.json", 1);
  write_file(data() / "local-transcriptions" / "index.json", "{}");
  Result<ClearReport> s = storage_clear(app_, "recovery", nullptr);
  EXPECT_EQ(s.error().rfind("Local store ", 0), 0u) << s.error();
  EXPECT_TRUE(fs::exists(data() / "live-translations" / "recovery" / "X"));
}

TEST_F(StorageTest, RevealCreatesTheFirstFolderAndResolvesLinks) {
  ASSERT_TRUE(storage_reveal(app_, "stt", revealer_).ok());
  ASSERT_TRUE(storage_reveal(app_, "logs", revealer_).ok());
  EXPECT_EQ(revealer_.revealed(), (std::vector<fs::path>{fs::canonical(data() / "local-asr-models"),
                                                         fs::canonical(data() / "logs")}));
  EXPECT_TRUE(fs::is_directory(data() / "logs"));

  EXPECT_EQ(storage_reveal(app_, "foo", revealer_).message(), "Unknown storage category: foo");
  EXPECT_EQ(storage_reveal(app_, "vault", revealer_).message(), "Vault folder is not configured");
  ASSERT_TRUE(vault::write_vault_config(app_, {false, vault_.string()}).ok());
  EXPECT_EQ(storage_reveal(app_, "vault", revealer_).message(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(vault_));  // the vault folder is not created
  fs::create_directories(tmp_.path() / "real vault");
  fs::create_directory_symlink(tmp_.path() / "real vault", vault_);
  ASSERT_TRUE(storage_reveal(app_, "vault", revealer_).ok());
  EXPECT_EQ(revealer_.revealed().back(), fs::canonical(tmp_.path() / "real vault"));

  revealer_.fail_with(Error("cannot start xdg-open: No such file or directory (os error 2)"));
  EXPECT_EQ(storage_reveal(app_, "reports", revealer_).message(),
            "cannot start xdg-open: No such file or directory (os error 2)");
}

// Recordings show the folder that holds their audio, not the record store's
// index beside it: the live-recordings folder, created when missing, with the
// vault off and on.
TEST_F(StorageTest, RevealingRecordingsShowsTheFolderOfTheirAudio) {
  ASSERT_TRUE(storage_reveal(app_, "transcriptions", revealer_).ok());
  ASSERT_TRUE(vault::write_vault_config(app_, {true, vault_.string()}).ok());
  ASSERT_TRUE(storage_reveal(app_, "transcriptions", revealer_).ok());
  EXPECT_EQ(revealer_.revealed(),
            (std::vector<fs::path>{fs::canonical(data() / "live-translations" / "recovery"),
                                   fs::canonical(vault_ / "Recordings")}));
}

}  // namespace
}  // namespace kavro::storage
