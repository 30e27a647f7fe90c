// store/content_migration_test.cpp
// Moving user content between the application-data layout and the vault
// layout: there and back, across file systems, collisions that keep both,
// failures that still rewrite what moved, and the refusal during a live
// session.
#include "store/content_migration.h"

#include <gtest/gtest.h>

#include "store/record_store.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::content_migration {
namespace {
namespace fs = std::filesystem;
using kavro::testing::OtherFileSystemDir;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;
using vault::VaultConfig;

// Each of the three returns what relocate_user_content sees as sessions in use: none; a running
// session ("s9"), which stops it with kLiveRecordingRefusal; or none running but "s1" still being
// saved, which stops it with kSavingRecordingRefusal.
const auto kNoLiveSession = [] { return store::SessionsInUse{}; };
const auto kLiveSession = [] { return store::SessionsInUse{"s9", {}}; };
const auto kSavingSession = [] { return store::SessionsInUse{std::nullopt, {"s1"}}; };

// Every file below `root` with its content, as "relative/path=content".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out.push_back(rel + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      out.push_back(rel + "=" + read_file(it->path()));
    } else if (fs::is_empty(it->path())) {
      out.push_back(rel + "/");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RelocationTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  // The first field turns the vault on and the second is its root, so on(x) is the vault layout
  // rooted at x.
  VaultConfig on(const fs::path& root) const { return {true, root.string()}; }

  // The application-data layout with one entry of every kind.
  void fill_app_data_layout() {
    write_file(data() / "recordings" / "card" / "x.wav", "card");
    write_file(data() / "live-translations" / "recovery" / "s1" / "audio.wav", "s1");
    write_file(data() / "live-translations" / "recovery" / "s1" / "session.json", "{}");
    write_file(data() / "audio-edits" / "e.m4a", "edit");
    write_file(data() / "inspirations" / "note1" / "a.png", "img");
    write_file(data() / "inspirations" / "staging" / "tmp.png", "staged");
  }
  void save_records() {
    // The last two records check what the rewrite must leave alone: a path under no moved folder,
    // and a "sourcePath" that is not a string.
    std::vector<Json> records = {
        Json{{"id", "local:live:s1"},
             {"sourcePath", (live_ / "s1" / "audio.wav").string()},
             {"title", "kept"}},
        Json{{"id", "card-1"}, {"sourcePath", (card_ / "x.wav").string()}},
        Json{{"id", "edit-1"}, {"sourcePath", (edits_ / "e.m4a").string()}},
        Json{{"id", "elsewhere"}, {"sourcePath", "/somewhere/else.wav"}},
        Json{{"id", "no-path"}, {"sourcePath", 5}},
    };
    ASSERT_TRUE(store::write_array(store_file(), records).ok());
  }
  // The records are read back from this file after each relocation, so it must be the recording
  // store that relocate_user_content resolves for app_.
  fs::path store_file() const { return data() / "local-transcriptions" / "index.json"; }
  std::vector<Json> records() const { return store::read_array(store_file()).value(); }

  // tmp_ must stay declared first: app_, vault_ and the paths below are built from tmp_.path()
  // during member initialisation, in declaration order.
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  fs::path vault_ = tmp_.path() / "V";
  fs::path live_ = data() / "live-translations" / "recovery";
  fs::path card_ = data() / "recordings" / "card";
  fs::path edits_ = data() / "audio-edits";
};

TEST_F(RelocationTest, IntoTheVaultAndBackAgain) {
  fill_app_data_layout();
  save_records();
  // A default VaultConfig has the vault off, so the old root is the application-data folder.
  const VaultConfig off{}, vault_on = on(vault_);
  ASSERT_TRUE(relocate_user_content(app_, off, vault_on, kNoLiveSession).ok());

  // "staging" is absent because kind 0 deletes it, and Card sits under Recordings because kind 3
  // ends up inside kind 1's vault folder.
  EXPECT_EQ(tree(vault_),
            (std::vector<std::string>{"Inspirations/note1/a.png=img", "Recordings/Card/x.wav=card",
                                      "Recordings/s1/audio.wav=s1", "Recordings/s1/session.json={}",
                                      "Transcriptions/e.m4a=edit"}));
  // "live-translations" and "recordings" go too, because each is the emptied parent of a kind
  // folder and lies below the old root.
  for (const char* gone : {"recordings", "live-translations", "audio-edits", "inspirations"}) {
    EXPECT_FALSE(fs::exists(data() / gone)) << gone;
  }
  std::vector<Json> moved = records();
  // The whole record is compared, so fields other than "sourcePath" must survive the rewrite
  // unchanged.
  EXPECT_EQ(moved[0], (Json{{"id", "local:live:s1"},
                            {"sourcePath", (vault_ / "Recordings" / "s1" / "audio.wav").string()},
                            {"title", "kept"}}));
  EXPECT_EQ(moved[1]["sourcePath"], (vault_ / "Recordings" / "Card" / "x.wav").string());
  EXPECT_EQ(moved[2]["sourcePath"], (vault_ / "Transcriptions" / "e.m4a").string());
  // Neither the unrelated path nor the number 5 may be touched, and no record may be added or
  // dropped.
  EXPECT_EQ(moved[3]["sourcePath"], "/somewhere/else.wav");
  EXPECT_EQ(moved[4]["sourcePath"], 5);
  EXPECT_EQ(moved.size(), 5u);

  // Back: the card folder first (so its record follows the card pair), then
  // the sessions; the emptied Recordings goes, the vault root stays.
  ASSERT_TRUE(relocate_user_content(app_, vault_on, off, kNoLiveSession).ok());
  EXPECT_EQ(tree(data() / "recordings"), std::vector<std::string>{"card/x.wav=card"});
  EXPECT_EQ(tree(live_), (std::vector<std::string>{"s1/audio.wav=s1", "s1/session.json={}"}));
  EXPECT_EQ(tree(edits_), std::vector<std::string>{"e.m4a=edit"});
  EXPECT_EQ(tree(data() / "inspirations"), std::vector<std::string>{"note1/a.png=img"});
  // Inspirations, Transcriptions and Recordings are removed once emptied. Their parent is the old
  // root itself, so the vault root is kept, which leaves an empty tree.
  EXPECT_TRUE(fs::exists(vault_));
  EXPECT_EQ(tree(vault_), std::vector<std::string>{});
  std::vector<Json> back = records();
  EXPECT_EQ(back[0]["sourcePath"], (live_ / "s1" / "audio.wav").string());
  EXPECT_EQ(back[1]["sourcePath"], (card_ / "x.wav").string());
  EXPECT_EQ(back[2]["sourcePath"], (edits_ / "e.m4a").string());
}

// Out of a vault's Recordings only the live sessions' folders move (to the
// application data, or to another vault), and the card folder as its own
// kind; the user's own folders and files stay where they are.
TEST_F(RelocationTest, OutOfAVaultOnlyTheSessionFoldersMove) {
  const fs::path other_vault = tmp_.path() / "W";
  struct Case {
    const char* what;
    VaultConfig next;
    fs::path sessions_to;
    std::vector<std::string> there;
  };
  // With the vault off, Card goes to data/recordings/card, outside live_, so it is not expected
  // there. In another vault, kind 3's folder lies inside W/Recordings, so it appears there.
  const std::vector<Case> cases = {
      {"vault off",
       VaultConfig{},
       live_,
       {"s1/mic.wav=s1", "s1/session.json={}", "s2/segments.json=[]"}},
      {"another vault",
       on(other_vault),
       other_vault / "Recordings",
       {"Card/x.wav=card", "s1/mic.wav=s1", "s1/session.json={}", "s2/segments.json=[]"}},
  };
  const fs::path rec = vault_ / "Recordings";
  // The vault contents are rewritten for every case because the previous case moved part of them
  // and then cleared everything.
  for (const Case& c : cases) {
    // s1 counts as a session by session.json and s2 by segments.json alone. Kind 1 skips Card by
    // name, and kind 3 then moves it. Holiday and notes.txt are neither, so they stay.
    write_file(rec / "s1" / "session.json", "{}");
    write_file(rec / "s1" / "mic.wav", "s1");
    write_file(rec / "s2" / "segments.json", "[]");
    write_file(rec / "Card" / "x.wav", "card");
    write_file(rec / "Holiday" / "beach.wav", "beach");
    write_file(rec / "notes.txt", "mine");
    ASSERT_TRUE(relocate_user_content(app_, on(vault_), c.next, kNoLiveSession).ok()) << c.what;
    // Recordings survives because its rmdir fails while the user's entries remain. The same keeps
    // Card's removal from taking its parent.
    EXPECT_EQ(tree(rec), (std::vector<std::string>{"Holiday/beach.wav=beach", "notes.txt=mine"}))
        << c.what;
    EXPECT_EQ(tree(c.sessions_to), c.there) << c.what;
    fs::remove_all(vault_);
    fs::remove_all(other_vault);
    fs::remove_all(data());
  }
}

TEST_F(RelocationTest, RefusedWhileASessionIsInUseUnlessNothingWouldMove) {
  fill_app_data_layout();
  save_records();
  const std::string before = read_file(store_file());
  // The refusal comes after the folders are compared but before any folder is created or the store
  // is opened. That is why the vault gets no Recordings and the store file stays byte-identical.
  EXPECT_EQ(relocate_user_content(app_, {}, on(vault_), kLiveSession).message(),
            "现场录音进行中，请先结束录音再更改存储位置");
  EXPECT_FALSE(fs::exists(vault_ / "Recordings"));
  EXPECT_TRUE(fs::exists(live_ / "s1" / "audio.wav"));
  EXPECT_EQ(read_file(store_file()), before);
  // A stopped session whose recording is being saved holds its folder too.
  EXPECT_EQ(relocate_user_content(app_, {}, on(vault_), kSavingSession).message(),
            "录音正在保存，请保存完成后再更改存储位置");
  EXPECT_FALSE(fs::exists(vault_ / "Recordings"));
  EXPECT_TRUE(fs::exists(live_ / "s1" / "audio.wav"));
  EXPECT_EQ(read_file(store_file()), before);
  // Same folders (also a path typed differently): nothing moves, no refusal.
  EXPECT_TRUE(
      relocate_user_content(app_, on(vault_), on(vault_.string() + "/"), kLiveSession).ok());
  // With the vault off, the root text is ignored and both layouts are the application-data folder.
  EXPECT_TRUE(relocate_user_content(app_, {false, "/a"}, {false, "/b"}, kLiveSession).ok());
}

TEST_F(RelocationTest, CollisionsKeepBothAndRecordsFollowTheNewNames) {
  fill_app_data_layout();
  write_file(live_ / "s1" / "b.wav", "b");
  write_file(vault_ / "Recordings" / "s1" / "audio.wav", "already there");
  write_file(vault_ / "Transcriptions" / "e.m4a", "already there");
  write_file(vault_ / "Transcriptions" / "e (2).m4a", "also there");
  ASSERT_TRUE(
      store::write_array(store_file(),
                         {Json{{"id", "a"}, {"sourcePath", (live_ / "s1" / "audio.wav").string()}},
                          Json{{"id", "b"}, {"sourcePath", (live_ / "s1" / "b.wav").string()}},
                          Json{{"id", "e"}, {"sourcePath", (edits_ / "e.m4a").string()}}})
          .ok());
  ASSERT_TRUE(relocate_user_content(app_, {}, on(vault_), kNoLiveSession).ok());
  EXPECT_EQ(tree(vault_ / "Recordings" / "s1"),
            (std::vector<std::string>{"audio (2).wav=s1", "audio.wav=already there", "b.wav=b",
                                      "session.json={}"}));
  EXPECT_EQ(
      tree(vault_ / "Transcriptions"),
      (std::vector<std::string>{"e (2).m4a=also there", "e (3).m4a=edit", "e.m4a=already there"}));
  // Each merged child is its own MovedPath, so each record follows its own file's new name.
  std::vector<Json> r = records();
  EXPECT_EQ(r[0]["sourcePath"], (vault_ / "Recordings" / "s1" / "audio (2).wav").string());
  EXPECT_EQ(r[1]["sourcePath"], (vault_ / "Recordings" / "s1" / "b.wav").string());
  EXPECT_EQ(r[2]["sourcePath"], (vault_ / "Transcriptions" / "e (3).m4a").string());
  EXPECT_FALSE(fs::exists(live_));
}

TEST_F(RelocationTest, AFailingKindStopsOnlyItselfAndMovedRecordsAreRewritten) {
  fill_app_data_layout();
  save_records();
  // A file where kind 3's folder goes makes its create_directories fail with ENOTDIR. Kinds 1, 2
  // and 0 run after it and still move.
  write_file(vault_ / "Recordings" / "Card", "a file where the card folder goes");
  Status s = relocate_user_content(app_, {}, on(vault_), kNoLiveSession);
  EXPECT_EQ(s.message(), "recording-card files: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(card_ / "x.wav"));  // kind 3 stayed
  EXPECT_TRUE(fs::exists(vault_ / "Recordings" / "s1" / "audio.wav"));
  EXPECT_TRUE(fs::exists(vault_ / "Transcriptions" / "e.m4a"));
  EXPECT_TRUE(fs::exists(vault_ / "Inspirations" / "note1" / "a.png"));
  // The status is an error, yet the moved session's record is rewritten, and the card's record
  // keeps its old path.
  std::vector<Json> r = records();
  EXPECT_EQ(r[0]["sourcePath"], (vault_ / "Recordings" / "s1" / "audio.wav").string());
  EXPECT_EQ(r[1]["sourcePath"], (card_ / "x.wav").string());
}

// The vault root equals the application-data folder, but the kind folder names differ. On a
// case-sensitive file system, "inspirations" and "Inspirations" are different folders, so every
// kind still moves within data().
TEST_F(RelocationTest, EqualRootsStillMoveWhenTheFolderNamesDiffer) {
  fill_app_data_layout();
  save_records();
  ASSERT_TRUE(relocate_user_content(app_, {}, on(data()), kNoLiveSession).ok());
  EXPECT_TRUE(fs::exists(data() / "Recordings" / "s1" / "audio.wav"));
  EXPECT_TRUE(fs::exists(data() / "Recordings" / "Card" / "x.wav"));
  EXPECT_TRUE(fs::exists(data() / "Inspirations" / "note1" / "a.png"));
  EXPECT_FALSE(fs::exists(data() / "live-translations"));
  EXPECT_EQ(records()[0]["sourcePath"], (data() / "Recordings" / "s1" / "audio.wav").string());
}

TEST_F(RelocationTest, VaultInsideAnOldFolderIsNotMovedIntoItself) {
  write_file(edits_ / "e.m4a", "edit");
  const fs::path inner = edits_ / "vault";
  // Only e.m4a moves, into edits_/vault/Transcriptions. edits_ itself stays because its rmdir
  // fails while vault lies inside it.
  ASSERT_TRUE(relocate_user_content(app_, {}, on(inner), kNoLiveSession).ok());
  EXPECT_EQ(tree(edits_), (std::vector<std::string>{"vault/Transcriptions/e.m4a=edit"}));
}

TEST_F(RelocationTest, LeftoversOfAnInterruptedCopyAreDropped) {
  // The hidden ".kavro-partial" copy is deleted rather than moved, after which edits_ is empty and
  // removed.
  write_file(edits_ / ".e.m4a.kavro-partial", "half");
  write_file(edits_ / "e.m4a", "edit");
  ASSERT_TRUE(relocate_user_content(app_, {}, on(vault_), kNoLiveSession).ok());
  EXPECT_EQ(tree(vault_), std::vector<std::string>{"Transcriptions/e.m4a=edit"});
  EXPECT_FALSE(fs::exists(edits_));
}

TEST_F(RelocationTest, MigrateOnLaunchMovesIntoTheVaultOnlyWhenItIsOn) {
  fill_app_data_layout();
  // No setting has been written yet, and the call succeeds without moving anything, so live_ is
  // still in place.
  ASSERT_TRUE(migrate_on_launch(app_).ok());
  EXPECT_TRUE(fs::exists(live_ / "s1"));
  ASSERT_TRUE(vault::write_vault_config(app_, on(vault_)).ok());
  ASSERT_TRUE(migrate_on_launch(app_).ok());
  EXPECT_TRUE(fs::exists(vault_ / "Recordings" / "s1" / "audio.wav"));
  EXPECT_FALSE(fs::exists(live_));
}

TEST(RewriteTranscriptionSources, ComponentPrefixesFirstMatchAndNoNeedlessWrite) {
  TempDir tmp;
  const fs::path file = tmp.path() / "index.json";
  ASSERT_TRUE(store::write_array(file, {Json{{"id", "1"}, {"sourcePath", "/a/b/c.wav"}},
                                        Json{{"id", "2"}, {"sourcePath", "/a/bc/d.wav"}},
                                        Json{{"id", "3"}, {"sourcePath", "/a/b"}}})
                  .ok());
  const std::string untouched = read_file(file);
  // No move leads any path, so nothing changes and the file is not rewritten: its bytes stay
  // identical.
  ASSERT_TRUE(rewrite_transcription_sources(file, {{"/x", "/y"}}).ok());
  EXPECT_EQ(read_file(file), untouched);
  // Record 1: "/a/b" leads "/a/b/c.wav" and is tried first, giving "/n/c.wav". Record 2: "/a/b"
  // does not lead "/a/bc/d.wav" ("bc" is not "b"), so "/a" gives "/m/bc/d.wav". Record 3: an exact
  // match leaves just the `to`, "/n".
  ASSERT_TRUE(rewrite_transcription_sources(file, {{"/a/b", "/n"}, {"/a", "/m"}}).ok());
  std::vector<Json> r = store::read_array(file).value();
  EXPECT_EQ(r[0]["sourcePath"], "/n/c.wav");
  EXPECT_EQ(r[1]["sourcePath"], "/m/bc/d.wav");
  EXPECT_EQ(r[2]["sourcePath"], "/n");
}

// --- across file systems ---

TEST_F(RelocationTest, AcrossFileSystemsThereAndBack) {
  OtherFileSystemDir other(tmp_.path());
  // An empty path means there is no second file system. Under CI this fails the test instead of
  // skipping it.
  if (other.path().empty()) {
    if (kavro::testing::running_under_ci()) FAIL() << "/dev/shm is not a separate file system here";
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  }
  const fs::path remote = other.path() / "Vault";
  fill_app_data_layout();
  write_file(live_ / "s2" / "tracks" / "mic.wav", "mic");
  write_file(live_ / "s2" / "segments.json", "[]");
  // A relative link inside a session folder. copy_dir_all follows links, so in the remote vault it
  // becomes a regular file holding "s1".
  fs::create_symlink("audio.wav", live_ / "s1" / "link.wav");
  save_records();
  const std::vector<std::string> original_tree = tree(data());
  const std::vector<Json> original_records = records();

  ASSERT_TRUE(relocate_user_content(app_, {}, on(remote), kNoLiveSession).ok());
  EXPECT_EQ(tree(remote), (std::vector<std::string>{
                              "Inspirations/note1/a.png=img", "Recordings/Card/x.wav=card",
                              "Recordings/s1/audio.wav=s1", "Recordings/s1/link.wav=s1",
                              "Recordings/s1/session.json={}", "Recordings/s2/segments.json=[]",
                              "Recordings/s2/tracks/mic.wav=mic", "Transcriptions/e.m4a=edit"}));
  EXPECT_FALSE(fs::exists(live_));
  EXPECT_EQ(records()[0]["sourcePath"], (remote / "Recordings" / "s1" / "audio.wav").string());
  EXPECT_EQ(records()[1]["sourcePath"], (remote / "Recordings" / "Card" / "x.wav").string());
  // Every cross-device move renamed its hidden partial copy into place, so no such name may
  // remain.
  for (const auto& e : fs::recursive_directory_iterator(other.path())) {
    EXPECT_EQ(e.path().filename().string().find("kavro-partial"), std::string::npos);
  }

  // Back again: the vault was on, so only s1 and s2 leave Recordings, both being session folders.
  ASSERT_TRUE(relocate_user_content(app_, on(remote), {}, kNoLiveSession).ok());
  std::vector<std::string> expected_back = original_tree;
  // The link was copied as the file it pointed to; staged images are gone.
  std::replace(expected_back.begin(), expected_back.end(),
               std::string("live-translations/recovery/s1/link.wav->audio.wav"),
               std::string("live-translations/recovery/s1/link.wav=s1"));
  std::erase(expected_back, std::string("inspirations/staging/tmp.png=staged"));
  std::sort(expected_back.begin(), expected_back.end());
  EXPECT_EQ(tree(data()), expected_back);
  // The round trip restores every record exactly, with each path rewritten back to its original
  // text.
  EXPECT_EQ(records(), original_records);
}

TEST_F(RelocationTest, AcrossFileSystemsAFailedEntryKeepsTheMovedOnesRewritten) {
  OtherFileSystemDir other(tmp_.path());
  if (other.path().empty()) {
    if (kavro::testing::running_under_ci()) FAIL() << "/dev/shm is not a separate file system here";
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  }
  const fs::path remote = other.path() / "Vault";
  write_file(edits_ / "a.m4a", "a");
  // The entries are sorted, so a.m4a is copied, renamed into place and deleted first. The broken
  // link crosses devices through copy_across, where copy_file follows it and fails with ENOENT;
  // its partial copy is removed.
  fs::create_symlink(tmp_.path() / "gone.m4a", edits_ / "z-broken.m4a");  // cannot be copied
  ASSERT_TRUE(store::write_array(store_file(),
                                 {Json{{"id", "a"}, {"sourcePath", (edits_ / "a.m4a").string()}}})
                  .ok());
  Status s = relocate_user_content(app_, {}, on(remote), kNoLiveSession);
  EXPECT_EQ(s.message(), "audio-editor exports: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(remote / "Transcriptions" / "a.m4a"), "a");
  EXPECT_FALSE(fs::exists(edits_ / "a.m4a"));
  // The failed link stays where it was, and the remote folder holds only a.m4a, with no partial
  // leftover.
  EXPECT_TRUE(fs::is_symlink(edits_ / "z-broken.m4a"));
  EXPECT_EQ(records()[0]["sourcePath"], (remote / "Transcriptions" / "a.m4a").string());
  EXPECT_EQ(tree(remote / "Transcriptions"), std::vector<std::string>{"a.m4a=a"});
}

}  // namespace
}  // namespace kavro::content_migration
