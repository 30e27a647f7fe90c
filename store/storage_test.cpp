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

// Fixture with the application's folders under a temporary folder and a recording revealer that
// keeps every folder it is asked to show. The vault path is set but not created, so each test
// builds the vault (or a link to it) itself.
class StorageTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  // Writes a file of exactly `n` bytes of 'x', so that expected sizes are plain sums of the
  // numbers passed here.
  void sized(const fs::path& p, size_t n) { write_file(p, std::string(n, 'x')); }
  // Sorts the names because directory iteration order is unspecified, which keeps the comparisons
  // stable.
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
      // Only regular files are listed, so folders left empty by a clearing do not show; paths are
      // relative, such as "Recordings/Holiday/beach.wav".
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A missing category is recorded as a test failure and counts as 0, so the test goes on to
  // report its other checks.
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

// Sums traced: stt = 100 + 20 + 19 (the link's own length) = 139; recovery = 10 + 30;
// transcriptions = 5 + 6; reports counts the hidden file; logs = 8 + 9 only, because app.log,
// kavro.txt and logs/old are left out. The total is 139 + 30 + 40 + 11 + 11 + 7 + 17 = 255.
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
  // With the vault off but a path set, "vault" still measures that path: the 11 bytes of notes.md.
  ASSERT_TRUE(vault::write_vault_config(app_, {false, vault_.string()}).ok());

  StorageUsage usage = storage_usage(app_);
  const std::vector<CategoryUsage> expected = {
      {"stt", 139},  {"inspirations", 30}, {"recovery", 40}, {"transcriptions", 11},
      {"vault", 11}, {"reports", 7},       {"logs", 17}};
  EXPECT_EQ(usage.categories, expected);
  EXPECT_EQ(usage.total_bytes, 255u);
  ASSERT_TRUE(usage.free_bytes.has_value());
  EXPECT_GT(*usage.free_bytes, 0u);
  // Free space differs between machines, so it is fixed at 12 before the JSON is compared.
  usage.free_bytes = 12;
  EXPECT_EQ(to_json(usage).dump(),
            R"({"totalBytes":255,"freeBytes":12,"categories":[{"id":"stt","bytes":139},)"
            R"({"id":"inspirations","bytes":30},{"id":"recovery","bytes":40},)"
            R"({"id":"transcriptions","bytes":11},{"id":"vault","bytes":11},)"
            R"({"id":"reports","bytes":7},{"id":"logs","bytes":17}]})");
  // Unknown free space is written as JSON null rather than left out or written as 0.
  usage.free_bytes.reset();
  EXPECT_EQ(to_json(usage)["freeBytes"], nullptr);
}

// Each category is the whole of its folders: "recovery" the whole
// live-recordings folder (finished sessions, the user's folder and, with the
// vault on, the card folder inside it), "vault" the whole vault folder with
// the content folders inside it. The total counts each byte on disk once,
// however many categories hold it; clearing takes from "recovery" and from
// the total exactly the unfinished session.
TEST(StorageUsage, EachCategoryIsItsFoldersWholeAndTheTotalCountsEachByteOnce) {
  enum class Vault { kOn, kOffWithAPath, kOnTheAppDataFolder };
  struct Case {
    const char* what;
    Vault vault;
    // Expected recovery bytes: 40 for S1, 112 for S3, 5 for Holiday, plus the card's 3 only when
    // the card folder lies inside Recordings.
    std::uint64_t recovery;  // before the clearing
  } cases[] = {
      {"vault on", Vault::kOn, 40 + 112 + 5 + 3},  // the card folder lies inside
      {"vault off, a path set", Vault::kOffWithAPath, 40 + 112 + 5},
      {"vault set on the application-data folder", Vault::kOnTheAppDataFolder, 40 + 112 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const AppPaths app = AppPaths::under(tmp.path());
    const fs::path data = tmp.path() / "data";
    // In the last case the vault path is the application-data folder itself, so every other
    // category lies inside "vault".
    const fs::path vault = c.vault == Vault::kOnTheAppDataFolder ? data : tmp.path() / "Vault";
    const bool on = c.vault == Vault::kOn;
    // The trailing "/" on the vault path is part of what is checked: measuring must still find the
    // same folders.
    ASSERT_TRUE(vault::write_vault_config(app, {on, vault.string() + "/"}).ok());
    const fs::path rec = on ? vault / "Recordings" : data / "live-translations" / "recovery";
    const fs::path card = on ? rec / "Card" : data / "recordings" / "card";
    auto sized = [](const fs::path& p, size_t n) { write_file(p, std::string(n, 'x')); };
    sized(rec / "S1" / "session.json", 10);  // unfinished session
    sized(rec / "S1" / "a.wav", 30);
    // S3 counts as saved because of the record "local:live:S3" stored below; S1 has none, so the
    // clearing takes it.
    sized(rec / "S3" / "session.json", 12);  // saved recording (has its record)
    sized(rec / "S3" / "a.wav", 100);
    sized(rec / "Holiday" / "beach.wav", 5);  // the user's own folder
    sized(card / "c.wav", 3);
    sized((on ? vault / "Inspirations" : data / "inspirations") / "n1" / "a.png", 30);
    sized((on ? vault / "Transcriptions" : data / "audio-edits") / "e.m4a", 6);
    sized(data / "logs" / "kavro-2024-01-01.log", 8);
    if (c.vault != Vault::kOnTheAppDataFolder) sized(vault / "Note.md", 1);
    ASSERT_TRUE(
        store::save_store_value(app, "local-transcriptions", Json{{"id", "local:live:S3"}}).ok());
    auto walked = [](std::vector<fs::path> roots) {
      std::uint64_t bytes = 0;
      for (const fs::path& root : roots) dir_size_walk(root, bytes);
      return bytes;
    };
    // The store's size is measured rather than written out, because it depends on how the record
    // is serialized.
    const std::uint64_t store_bytes = walked({data / "local-transcriptions"});
    // What lies on disk in the categories' folders, each byte once.
    std::uint64_t on_disk = 0;
    std::uint64_t vault_bytes = 0;
    switch (c.vault) {
      case Vault::kOn:
        vault_bytes = walked({vault});
        // The vault walk already holds recovery (160), inspirations, audio edits and Note.md, so
        // only the store and the 8 log bytes are added.
        on_disk = store_bytes + vault_bytes + 8;
        break;
      case Vault::kOffWithAPath:
        // With the vault off the content folders lie under the data folder, leaving just Note.md
        // (1 byte) in the vault.
        vault_bytes = 1;
        on_disk = store_bytes + c.recovery + 30 + 6 + 1 + 8;  // the card folder is in none
        break;
      case Vault::kOnTheAppDataFolder:
        vault_bytes = walked({data});
        // Every category lies inside the data folder here, so the total is exactly one walk of it,
        // counted once.
        on_disk = vault_bytes;
        break;
    }
    auto bytes_of = [](const StorageUsage& usage, const std::string& id) -> std::uint64_t {
      for (const CategoryUsage& cat : usage.categories) {
        if (cat.id == id) return cat.bytes;
      }
      ADD_FAILURE() << "no category " << id;
      return 0;
    };

    const StorageUsage usage = storage_usage(app);
    // Audio edits (6 bytes) count under "transcriptions" wherever they lie, even when the same
    // bytes are also counted in "vault".
    const std::vector<CategoryUsage> expected = {{"stt", 0},
                                                 {"inspirations", 30},
                                                 {"recovery", c.recovery},
                                                 {"transcriptions", store_bytes + 6},
                                                 {"vault", vault_bytes},
                                                 {"reports", 0},
                                                 {"logs", 8}};
    EXPECT_EQ(usage.categories, expected);
    EXPECT_EQ(usage.total_bytes, on_disk);

    // A null callback means no session is in use. Only S1 goes, so with the vault on recovery
    // drops from 160 to 120.
    ASSERT_TRUE(storage_clear(app, "recovery", nullptr).ok());
    const StorageUsage after = storage_usage(app);
    EXPECT_EQ(bytes_of(after, "recovery"), c.recovery - 40);
    EXPECT_EQ(after.total_bytes, on_disk - 40);
    EXPECT_TRUE(fs::exists(rec / "S3" / "a.wav"));
    EXPECT_TRUE(fs::exists(rec / "Holiday" / "beach.wav"));
    EXPECT_TRUE(fs::exists(card / "c.wav"));
  }
}

// The vault path is a link, and the link is followed: "vault" is the 11 bytes behind it, not the
// size of the link itself.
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
  // A path that cannot be measured, missing or with a stray high byte in its name, gives no value
  // rather than an error.
  EXPECT_FALSE(free_bytes(tmp.path() / "bad\xff").has_value());
  // Only names that start with "kavro" and end with ".log", in either case, are log files.
  // "xkavro.log", "kavro.log.1", "kavro.txt" and "app.log" are not.
  for (const char* name : {"kavro-2024-01-01.log", "Kavro-2024-01-02.LOG", "KAVRO.log", "app.log",
                           "kavro.txt", "xkavro.log", "kavro.log.1"}) {
    write_file(tmp.path() / "logs" / name, "x");
  }
  std::vector<std::string> found;
  for (const fs::path& p : log_files(tmp.path() / "logs")) found.push_back(p.filename());
  // The expected order is byte order, upper case first, so log_files must return its list sorted.
  EXPECT_EQ(found, (std::vector<std::string>{"KAVRO.log", "Kavro-2024-01-02.LOG",
                                             "kavro-2024-01-01.log"}));
  EXPECT_TRUE(log_files(tmp.path() / "none").empty());
}

// With the vault off, A stays (it has a record) and B and C go: either session.json or
// segments.json marks a session. The loose file goes, the user's Holiday folder stays, and the
// card folder outside recovery is untouched.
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
  // The callback is asked exactly once per clearing. Both folders it names as in use are kept.
  Status s = storage_clear(app_, "recovery", [&] {
    ++asked;
    return store::SessionsInUse{"live-now", {"saving"}};
  });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(names(rec), (std::vector<std::string>{"A", "Holiday", "live-now", "saving"}));
  EXPECT_TRUE(fs::exists(data() / "recordings" / "card" / "c.wav"));
}

// With the vault on, the Card folder stays even though it holds a session.json, and a loose file
// of the user's stays, unlike loose.tmp with the vault off.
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
  // Switching the vault off moves the unfinished S2 to the application's recovery folder, but
  // leaves the user's Holiday folder in the vault.
  ASSERT_TRUE(vault::vault_config_save(app_, {false, vault_.string()}, nullptr).ok());
  const fs::path app_rec = data() / "live-translations" / "recovery";
  EXPECT_EQ(names(app_rec), std::vector<std::string>{"S2"});
  Status cleared = storage_clear(app_, "recovery", nullptr);
  ASSERT_TRUE(cleared.ok()) << cleared.message();
  EXPECT_TRUE(names(app_rec).empty());
  // After both clearings only the user's file remains anywhere under the vault.
  EXPECT_EQ(tree_of(vault_), std::vector<std::string>{"Recordings/Holiday/beach.wav"});
}

TEST_F(StorageTest, ClearFailuresAndLogs) {
  // A missing recovery folder is an error, while a missing log folder below is fine and is not
  // created.
  EXPECT_EQ(storage_clear(app_, "recovery", nullptr).message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(storage_clear(app_, "stt", nullptr).message(),
            "Storage category cannot be cleared: stt");
  EXPECT_EQ(storage_clear(app_, "foo", nullptr).message(),
            "Storage category cannot be cleared: foo");
  EXPECT_TRUE(storage_clear(app_, "logs", nullptr).ok());  // no log folder: nothing to do
  EXPECT_FALSE(fs::exists(data() / "logs"));

  sized(data() / "logs" / "kavro-1.log", 1);
  sized(data() / "logs" / "KAVRO-2.LOG", 1);
  // Only files are cleared: other.log does not match, and kavro-dir.log is a folder, so both stay.
  sized(data() / "logs" / "other.log", 1);
  fs::create_directories(data() / "logs" / "kavro-dir.log");
  Status logs = storage_clear(app_, "logs", nullptr);
  ASSERT_TRUE(logs.ok()) << logs.message();
  EXPECT_EQ(names(data() / "logs"), (std::vector<std::string>{"kavro-dir.log", "other.log"}));

  // A store that cannot be read stops the clearing with its message.
  sized(data() / "live-translations" / "recovery" / "X" / "session.json", 1);
  // An index of "{}" makes the store unreadable. The clearing then stops before deleting, which
  // the surviving X shows.
  write_file(data() / "local-transcriptions" / "index.json", "{}");
  Status s = storage_clear(app_, "recovery", nullptr);
  // rfind at position 0 checks that the message starts with "Local store ".
  EXPECT_EQ(s.message().rfind("Local store ", 0), 0u) << s.message();
  EXPECT_TRUE(fs::exists(data() / "live-translations" / "recovery" / "X"));
}

TEST_F(StorageTest, RevealCreatesTheFirstFolderAndResolvesLinks) {
  // Revealing creates a category's first folder when it is missing, and the revealer receives
  // canonical paths.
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
  // Unlike the other categories, revealing the vault never creates its folder.
  EXPECT_FALSE(fs::exists(vault_));  // the vault folder is not created
  fs::create_directories(tmp_.path() / "real vault");
  fs::create_directory_symlink(tmp_.path() / "real vault", vault_);
  ASSERT_TRUE(storage_reveal(app_, "vault", revealer_).ok());
  EXPECT_EQ(revealer_.revealed().back(), fs::canonical(tmp_.path() / "real vault"));

  // The revealer's failure text passes through unchanged.
  revealer_.fail_with(Error("cannot start xdg-open: No such file or directory (os error 2)"));
  EXPECT_EQ(storage_reveal(app_, "reports", revealer_).message(),
            "cannot start xdg-open: No such file or directory (os error 2)");
}

// Every category but "vault" and "logs" shows its first folder, created when
// missing: "transcriptions" the record store, with the vault off and on.
TEST_F(StorageTest, RevealShowsEachCategorysFirstFolder) {
  const fs::path rec_off = data() / "live-translations" / "recovery";
  struct Case {
    bool vault_on;
    const char* category;
    fs::path shown;
  } cases[] = {
      {false, "stt", data() / "local-asr-models"},
      {false, "inspirations", data() / "inspirations"},
      {false, "recovery", rec_off},
      {false, "transcriptions", data() / "local-transcriptions"},
      {false, "reports", data() / "reports"},
      {true, "inspirations", vault_ / "Inspirations"},
      {true, "recovery", vault_ / "Recordings"},
      {true, "transcriptions", data() / "local-transcriptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.category) + (c.vault_on ? " (vault on)" : ""));
    ASSERT_TRUE(vault::write_vault_config(app_, {c.vault_on, vault_.string()}).ok());
    // Each case removes its folder first, so the reveal must create it again. "transcriptions"
    // stays under the data folder even with the vault on.
    fs::remove_all(c.shown);
    ASSERT_TRUE(storage_reveal(app_, c.category, revealer_).ok());
    EXPECT_TRUE(fs::is_directory(c.shown));
    EXPECT_EQ(revealer_.revealed().back(), fs::canonical(c.shown));
  }
}

}  // namespace
}  // namespace kavro::storage
